// Tests of the protocol2 client: byte-exact requests and scripted replies (texts and their
// padding, the u64 layout, progress notices, versions, framing faults, the record stream and
// its end, block reads of the wrong length), then whole conversations with the virtual
// networked player over loopback sockets, its faults among them.
#include "transport/net/protocol2_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/streams.h"
#include "transport/net/net_socket.h"
#include "virtual/virtual_net_player.h"

namespace ostak {
namespace {

// Appends the low byte first, so 0x120 becomes the bytes 20 01 00 00. Appending one char at a time
// keeps the zero bytes, which building from a C string would cut off.
std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
// The low word goes first: 0x100000000 becomes four zero bytes, then 01 00 00 00.
std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v)) + U32(static_cast<uint32_t>(v >> 32)); }
// Requests and replies begin with the same 8 bytes, so this one helper serves both the scripted
// replies and the expected requests.
std::string Head(uint32_t opcode) { return U32(kProtocol2Magic) + U32(opcode); }

// Replies come from a script; requests are captured.
class ScriptedStream : public IDataStream {
 public:
  explicit ScriptedStream(std::string replies) : replies_(std::move(replies)) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override { return replies_.Read(dst, length, count); }
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    // The explicit length keeps zero bytes in the capture. A write is taken whole and succeeds, so
    // a failure in a scripted test comes from the reply side.
    sent.append(static_cast<const char*>(src), length);
    *count = length;
    return S_OK;
  }
  // The requests written so far, one after another. Tests clear it when they want to compare just
  // the next request.
  std::string sent;

 private:
  StringStream replies_;
};

struct Notices : IProtocol2Listener {
  void Notice(uint32_t a, uint32_t b) override { seen.emplace_back(a, b); }
  std::vector<std::pair<uint32_t, uint32_t>> seen;
};

// Stores the record before giving `answer`, so a sink set to fail still holds the record at which
// it stopped.
struct Records : IProtocol2RecordSink {
  HRESULT Record(const KeyValueMap& r) override {
    got.push_back(r);
    return answer;
  }
  std::vector<KeyValueMap> got;
  HRESULT answer = S_OK;
};

// A client attached to a script that starts with a version-2 Hello reply.
struct Scripted {
  // Attach consumes the 16-byte Hello reply in the constructor, so `rest` starts exactly at the
  // reply to the test's first call. The captured Hello request is dropped for the same reason.
  explicit Scripted(const std::string& rest) : stream(Head(kOpHello) + U32(2) + U32(0) + rest) {
    attach = client.Attach(&stream);
    stream.sent.clear();
  }
  // Declared before the client, which keeps a plain pointer to it, so the stream is destroyed
  // after the client.
  ScriptedStream stream;
  Protocol2Client client;
  HRESULT attach;
};

TEST(Protocol2Client, AttachChecksThePeerVersion) {
  struct Case {
    uint32_t version;
    HRESULT answer;
  } cases[] = {{2, S_OK}, {3, E_PEER_VERSION_NEW}, {1, E_PEER_VERSION_OLD}};
  for (const Case& c : cases) {
    // The second word is 7 here and 0 in Scripted; version 2 is accepted with both, so that word
    // does not decide the answer.
    ScriptedStream s(Head(kOpHello) + U32(c.version) + U32(7));
    Protocol2Client client;
    EXPECT_EQ(client.Attach(&s), c.answer) << c.version;
    EXPECT_EQ(s.sent, Head(kOpHello) + U32(2) + U32(0));
  }
}

TEST(Protocol2Client, TextsAreNulTerminatedAndPaddedToFourBytes) {
  Scripted t(Head(kOpSetProperties) + U32(0) + Head(kOpWritePlaylist) + U32(0));
  ASSERT_EQ(t.attach, S_OK);
  // "a=b\n" is 4 bytes: a NUL and 3 zero bytes follow.
  EXPECT_EQ(t.client.SetProperties({{"a", "b"}}), S_OK);
  // The length 8 is given because the literal holds zero bytes; without it the string would end
  // after "a=b\n" and the padding would go unchecked.
  EXPECT_EQ(t.stream.sent, Head(kOpSetProperties) + std::string("a=b\n\0\0\0\0", 8));
  t.stream.sent.clear();
  // "ab=c\\n\n" is 7 bytes: a NUL and no padding.
  EXPECT_EQ(t.client.WritePlaylist(0x120, {{"ab", "c\n"}}), S_OK);
  // The line feed inside the value travels as a backslash and an n, because a bare line feed ends
  // the pair.
  EXPECT_EQ(t.stream.sent, Head(kOpWritePlaylist) + U32(0x120) + std::string("ab=c\\n\n\0", 8));
}

TEST(Protocol2Client, ProgressNoticesReachTheListenerInOrderBeforeTheReply) {
  // A notice is four words: magic, opcode and its two values. The final reply carries a failure,
  // which shows that notices are delivered even when the request itself is refused.
  Scripted t(Head(kOpProgress) + U32(1) + U32(9) + Head(kOpProgress) + U32(2) + U32(9) + Head(kOpFormatStorage) +
             U32(0xC0049002u));
  Notices n;
  t.client.set_listener(&n);
  EXPECT_EQ(t.client.FormatStorage(1), MakeResult(0xC0049002u));
  EXPECT_EQ(t.stream.sent, Head(kOpFormatStorage) + U32(1));
  EXPECT_EQ(n.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 9}, {2, 9}}));
}

TEST(Protocol2Client, FramingFaultsLeaveTheClientOutOfStep) {
  {
    // Opcode and result are what DeleteFile expects, so the magic alone causes the failure.
    Scripted t(U32(0x12345678) + U32(kOpDeleteFile) + U32(0));
    EXPECT_EQ(t.client.DeleteFile(0x120), E_CORRUPT_DATA);
    EXPECT_TRUE(t.client.out_of_step());
    t.stream.sent.clear();
    EXPECT_EQ(t.client.DeleteFile(0x130), E_CORRUPT_DATA);  // refused without a request
    EXPECT_TRUE(t.stream.sent.empty());
  }
  {
    Scripted t(Head(kOpFormatStorage) + U32(0));
    EXPECT_EQ(t.client.DeleteFile(0x120), E_CORRUPT_DATA);  // unexpected opcode
  }
  {
    // Two bytes arrive where the 4-byte result belongs.
    Scripted t(Head(kOpDeleteFile) + "\x01\x02");
    EXPECT_EQ(t.client.DeleteFile(0x120), E_END_OF_FILE);  // the stream ends inside the reply
  }
  {
    // The script holds 8 bytes more than the cap and no NUL, so the cap must stop the read.
    // Running out of script instead would give E_END_OF_FILE.
    Scripted t(Head(kOpGetProperties) + U32(0) + std::string(kMaxProtocol2Text + 8, 'x'));
    KeyValueMap m;
    EXPECT_EQ(t.client.GetProperties(&m), E_CORRUPT_DATA);  // a text that never ends is capped
  }
}

TEST(Protocol2Client, RepliesAreReadFieldByField) {
  std::string identity = "vimo" + std::string(28, '\0') + std::string(32, 'v');  // no NUL: cut at 32
  // The layouts differ: identity has no result word, storage space and properties put the result
  // first, and CreateFile sends the fid before its result. The property text is 28 bytes; the
  // three written zeros and the literal's own terminator make up the 32.
  Scripted t(Head(kOpGetIdentity) + identity + U32(2) +                          //
             Head(kOpGetStorageSpace) + U32(0) + U32(12) + U64(0x123456789ull) + U64(0x1000) + U32(5) +  //
             Head(kOpCreateFile) + U32(0x150) + U32(0) +                                                 //
             Head(kOpGetProperties) + U32(0) + std::string("name=Car\\x22\ncapabilities=x\n\0\0\0", 32));
  DeviceIdentity id;
  ASSERT_EQ(t.client.GetIdentity(&id), S_OK);
  EXPECT_EQ(id.device_type, "vimo");
  EXPECT_EQ(id.firmware_version, std::string(32, 'v'));
  EXPECT_EQ(id.storage_count, 2u);
  StorageSpace space;
  ASSERT_EQ(t.client.GetStorageSpace(1, &space), S_OK);
  EXPECT_EQ(space.file_count, 12u);
  // A value above 32 bits exposes swapped words: the low word is 0x23456789 and the high word 1.
  EXPECT_EQ(space.total_bytes, 0x123456789ull);
  EXPECT_EQ(space.free_bytes, 0x1000u);
  uint32_t fid = 0x120;
  ASSERT_EQ(t.client.CreateFile(&fid, 1000, 0, 0), S_OK);
  EXPECT_EQ(fid, 0x150u);
  KeyValueMap props;
  ASSERT_EQ(t.client.GetProperties(&props), S_OK);
  EXPECT_EQ(props, (KeyValueMap{{"capabilities", "x"}, {"name", "Car\""}}));
  // The CreateFile request carries the length, a zero, the fid asked for (0x120, not the assigned
  // 0x150) and another zero.
  EXPECT_EQ(t.stream.sent, Head(kOpGetIdentity) + Head(kOpGetStorageSpace) + U32(1) + Head(kOpCreateFile) + U32(1000) +
                               U32(0) + U32(0x120) + U32(0) + Head(kOpGetProperties));
}

TEST(Protocol2Client, RecordStreamEndsWithOrWithoutRecords) {
  {
    // The DeleteFile reply placed right behind the listing is a probe: it parses only if the
    // listing took exactly its own bytes.
    Scripted t(Head(kOpEnumerateRecords) + U32(0) + std::string("\0\0\0\0", 4) + Head(kOpDeleteFile) + U32(0));
    Records r;
    EXPECT_EQ(t.client.EnumerateRecords(&r), S_OK);  // an empty listing ends at once
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(t.client.DeleteFile(0x120), S_OK);  // and nothing past it was taken
  }
  {
    const std::string stream = "fid=288\ntype=track\n\nfid=304\nplaylist=\\x20\\x01\\x00\\x00\n\n";  // 55 bytes
    // A blank line ends a record. The single NUL after the 55 bytes is the end mark and also fills
    // the last 4-byte unit, making 56.
    Scripted t(Head(kOpEnumerateRecords) + U32(2) + stream + std::string(1, '\0') + Head(kOpDeleteFile) + U32(0));
    Records r;
    EXPECT_EQ(t.client.EnumerateRecords(&r), S_OK);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0], (KeyValueMap{{"fid", "288"}, {"type", "track"}}));
    // The escapes decode to raw bytes with zeros among them, hence the explicit length. They are
    // 0x120 in little-endian order, the fid 288 of the first record.
    EXPECT_EQ(r.got[1].at("playlist"), std::string("\x20\x01\0\0", 4));
    EXPECT_EQ(t.client.DeleteFile(0x120), S_OK);
  }
  {
    // A sink that stops: the listing is still read to its end, and its answer is given.
    Scripted t(Head(kOpEnumerateRecords) + U32(2) + std::string("a=1\n\nb=2\n\n\0\0", 12) + Head(kOpDeleteFile) +
               U32(0));
    Records r;
    r.answer = E_CANCELLED;
    EXPECT_EQ(t.client.EnumerateRecords(&r), E_CANCELLED);
    // Both records were read from the stream, but b=2 was not delivered after the sink failed on
    // a=1.
    EXPECT_EQ(r.got.size(), 1u);
    EXPECT_EQ(t.client.DeleteFile(0x120), S_OK);
  }
  {
    Scripted t(Head(kOpEnumerateRecords) + U32(1) + "a=1\n\n");  // the stream ends before its end mark
    Records r;
    EXPECT_EQ(t.client.EnumerateRecords(&r), E_END_OF_FILE);
  }
}

TEST(Protocol2Client, BlockReadsOfAnotherLengthStoreNothingAndStayInStep) {
  // A full reply is result, u64 length, data padded to 4 bytes, then a final status. A negative
  // result ends the reply after the length, with no data and no status.
  Scripted t(Head(kOpReadFileBlock) + U32(0) + U64(5) + std::string("abcde\0\0\0", 8) + U32(0) +  // as asked
             Head(kOpReadFileBlock) + U32(0) + U64(3) + std::string("xyz\0", 4) + U32(0) +        // shorter
             Head(kOpReadFileBlock) + U32(0xC0040002u) + U64(0) +                                 // refused: no more
             Head(kOpReadFileBlock) + U32(0) + U64(1ull << 40));                                  // cannot be skipped
  char buf[8] = {};
  EXPECT_EQ(t.client.ReadFileBlock(0x120, 0x100000000ull, 5, buf), S_OK);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(t.stream.sent, Head(kOpReadFileBlock) + U64(0x100000000ull) + U64(5) + U32(0x120));
  // Dots make any stored byte visible, so the check below proves that "xyz" never reached the
  // buffer.
  std::memset(buf, '.', sizeof(buf));
  EXPECT_EQ(t.client.ReadFileBlock(0x120, 0, 5, buf), E_OUT_OF_RANGE);
  EXPECT_EQ(std::string(buf, 5), ".....");
  // Getting this result shows that the shorter reply's 3 bytes, its padding and its status were
  // all skipped; otherwise the header would not match.
  EXPECT_EQ(t.client.ReadFileBlock(0x120, 0, 5, buf), MakeResult(0xC0040002u));
  EXPECT_FALSE(t.client.out_of_step());
  // The answer is the same as for the shorter block, but 2^40 bytes exceed kMaxProtocol2Skip (16
  // MiB), so the client gives up the stream instead of skipping.
  EXPECT_EQ(t.client.ReadFileBlock(0x120, 0, 5, buf), E_OUT_OF_RANGE);
  EXPECT_TRUE(t.client.out_of_step());
}

TEST(Protocol2Client, LoginSendsTheDigestOfChallengeAndPasswordAndReadsTheFlag) {
  std::string challenge;
  for (int i = 0; i < 16; ++i) challenge += static_cast<char>(i);
  Scripted t(Head(kOpLoginChallenge) + challenge + Head(kOpLoginDigest) + U32(0) + U32(1) + Head(kOpLoginChallenge) +
             challenge + Head(kOpLoginDigest) + U32(0) + U32(0));
  bool accepted = false;
  EXPECT_EQ(t.client.Login("secret", &accepted), S_OK);
  EXPECT_TRUE(accepted);
  // MD5 of bytes 0..15 followed by "secret", from an independent MD5.
  const std::string digest = "\x91\x5e\xa4\x19\x38\x51\x5a\x66\x74\x92\xf8\x97\x59\x32\x9f\x2f";
  // The digest goes out as 16 raw bytes with no length or padding, and the password itself does
  // not appear in the request.
  EXPECT_EQ(t.stream.sent, Head(kOpLoginChallenge) + Head(kOpLoginDigest) + digest);
  // The result is 0 although the flag refuses the login, so a caller must look at both the answer
  // and `accepted`.
  EXPECT_EQ(t.client.Login("secret", &accepted), S_OK);
  EXPECT_FALSE(accepted);  // flag 0
}

// A client connected to a virtual player over a loopback socket.
struct Loopback {
  explicit Loopback(host::VirtualNetPlayerConfig config = {}) : player(std::move(config)) {
    EXPECT_EQ(player.Start(), 0u);
  }
  // The first failing step gives the answer. `timeout_ms` is set before Attach, so it already
  // covers Hello, while the connection attempt has its own fixed 5000 ms.
  HRESULT Connect(uint32_t timeout_ms = 5000) {
    HRESULT r = socket.CreateTcp();
    if (Succeeded(r)) r = socket.ConnectWithTimeout(NetAddress::FromOctets(127, 0, 0, 1, player.port()), 5000);
    socket.set_timeout_ms(timeout_ms);
    if (Succeeded(r)) r = client.Attach(&stream);
    return r;
  }
  // Members are destroyed in reverse order: the client goes before the stream it points to, the
  // stream before its socket, and the player last.
  host::VirtualNetPlayer player;
  NetSocket socket;
  NetSocketStream stream{&socket};
  Protocol2Client client;
};

TEST(Protocol2Loopback, FilesTravelBothWaysAndRecordsAreListed) {
  Loopback l;
  ASSERT_EQ(l.Connect(), S_OK);
  EXPECT_EQ(l.client.BeginSession(true), S_OK);
  uint32_t fid = 0;
  ASSERT_EQ(l.client.CreateFile(&fid, 10, 0, 0), S_OK);
  EXPECT_EQ(fid, 288u);
  EXPECT_EQ(l.client.WriteFileBlock(fid, 0, "0123456", 7, 0), S_OK);
  EXPECT_EQ(l.client.WriteFileBlock(fid, 7, "789", 3, 0), S_OK);
  EXPECT_EQ(l.client.WritePlaylist(fid, {{"type", "track"}, {"title", "A \"quoted\"\nname"}}), S_OK);
  char buf[10];
  ASSERT_EQ(l.client.ReadFileBlock(fid, 2, 6, buf), S_OK);
  EXPECT_EQ(std::string(buf, 6), "234567");
  // The file has 10 bytes and 8 + 6 = 14, so the whole read is refused rather than shortened to
  // the last 2 bytes.
  EXPECT_EQ(l.client.ReadFileBlock(fid, 8, 6, buf), MakeResult(0xC004000Au));  // beyond the end
  // A fid the player does not have: its refusal is the answer at once, and the connection stays
  // in step for what follows (the listing below).
  EXPECT_EQ(l.client.ReadFileBlock(fid + 0x1000, 0, 4, buf), MakeResult(0xC0040002u));
  EXPECT_FALSE(l.client.out_of_step());
  Records r;
  ASSERT_EQ(l.client.EnumerateRecords(&r), S_OK);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].at("title"), "A \"quoted\"\nname");
  // Looks at the player's own copy, which shows that the 7-byte and 3-byte blocks were joined at
  // the right offsets.
  EXPECT_EQ(l.player.Files().at(288).data, "0123456789");
  EXPECT_EQ(l.client.DeleteFile(fid), S_OK);
  ASSERT_EQ(l.client.EnumerateRecords(&r), S_OK);  // now empty
  // `r` still holds the record of the first listing; a count of 1 therefore means that the second
  // listing delivered nothing.
  EXPECT_EQ(r.got.size(), 1u);
}

TEST(Protocol2Loopback, WrongPasswordIsRefusedAndTheRightOneAccepted) {
  host::VirtualNetPlayerConfig config;
  config.password = "open sesame";
  Loopback l(config);
  ASSERT_EQ(l.Connect(), S_OK);
  // Starts as true so that the check after the refused login proves Login cleared it.
  bool accepted = true;
  EXPECT_EQ(l.client.Login("guess", &accepted), E_ACCESSDENIED);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(l.client.BeginSession(true), E_ACCESSDENIED);
  // The same connection is used again: a refused login leaves the client in step and may be
  // retried.
  EXPECT_EQ(l.client.Login("open sesame", &accepted), S_OK);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(l.client.BeginSession(true), S_OK);
  EXPECT_EQ(l.player.refused_logins(), 1u);
}

TEST(Protocol2Loopback, PeerFaultsGiveClearAnswers) {
  Loopback l;
  ASSERT_EQ(l.Connect(), S_OK);
  ASSERT_EQ(l.client.BeginSession(true), S_OK);
  uint32_t fid = 0;
  ASSERT_EQ(l.client.CreateFile(&fid, 8, 0, 0), S_OK);
  ASSERT_EQ(l.client.WriteFileBlock(fid, 0, "abcdefgh", 8, 0), S_OK);
  char buf[8];

  // The fault covers one block read, so the next read of the same block succeeds.
  l.player.faults().short_block_reads = 1;
  EXPECT_EQ(l.client.ReadFileBlock(fid, 0, 8, buf), E_OUT_OF_RANGE);
  EXPECT_EQ(l.client.ReadFileBlock(fid, 0, 8, buf), S_OK);  // still in step

  l.player.faults().oversized_text = true;
  KeyValueMap m;
  EXPECT_EQ(l.client.GetProperties(&m), E_CORRUPT_DATA);
  EXPECT_TRUE(l.client.out_of_step());

  // The first client is out of step by now and would refuse further requests, so the remaining
  // faults get connections of their own.
  Loopback slow;
  ASSERT_EQ(slow.Connect(100), S_OK);
  // Set after Connect, so that Hello is not delayed. The 400 ms delay is well beyond the 100 ms
  // the socket waits.
  slow.player.faults().reply_delay_ms = 400;
  EXPECT_EQ(slow.client.BeginSession(false), E_TIMEOUT);

  Loopback bad;
  ASSERT_EQ(bad.Connect(), S_OK);
  bad.player.faults().bad_magic_replies = 1;
  EXPECT_EQ(bad.client.BeginSession(false), E_CORRUPT_DATA);

  Loopback big;
  ASSERT_EQ(big.Connect(), S_OK);
  big.player.faults().oversized_record = true;
  Records r;
  EXPECT_EQ(big.client.EnumerateRecords(&r), E_CORRUPT_DATA);

  Loopback cut;
  ASSERT_EQ(cut.Connect(), S_OK);
  ASSERT_EQ(cut.client.BeginSession(true), S_OK);
  std::string data(4096, 'z');
  ASSERT_EQ(cut.client.CreateFile(&fid, 4096, 0, 0), S_OK);
  cut.player.faults().disconnect_after_bytes = 100;
  const HRESULT sent = cut.client.WriteFileBlock(fid, 0, data.data(), 4096, 0);
  // Which error appears depends on when the client notices the closed connection, while sending or
  // while waiting for the reply, so three answers are accepted. The client must be out of step
  // with any of them.
  EXPECT_TRUE(sent == E_END_OF_FILE || sent == HResultFromWin32(host::WSAECONNRESET) ||
              sent == HResultFromWin32(host::WSAESHUTDOWN))
      << std::hex << sent;
  EXPECT_TRUE(cut.client.out_of_step());
}

TEST(NetSocket, RefusedAndUnansweredConnections) {
  int fd = -1;
  uint16_t port = 0;
  ASSERT_EQ(host::SocketListenLoopback(&fd, &port), 0u);
  // Closing the listener at once leaves a port number on which nothing listens, so the connection
  // below is refused rather than timing out.
  host::SocketClose(fd);
  NetSocket s;
  ASSERT_EQ(s.CreateTcp(), S_OK);
  EXPECT_EQ(s.ConnectWithTimeout(NetAddress::FromOctets(127, 0, 0, 1, port), 1000),
            HResultFromWin32(host::WSAECONNREFUSED));
  EXPECT_EQ(StartWinsock(), S_OK);
  EXPECT_EQ(GetWinsockState(), WinsockState::kStarted);
}

}  // namespace
}  // namespace ostak
