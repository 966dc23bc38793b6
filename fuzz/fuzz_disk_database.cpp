// Fuzz target: the older disk players' whole-image database read and write (command 130 and
// 135 over the vendor pipe) against a player that speaks the protocol but holds arbitrary
// bytes. The input gives the size the player announces, how its read ends, and the image bytes
// it holds. The channel's LoadDatabase must refuse or take them within bounded memory; an image
// it takes must write back (WriteDatabase) and read again into the same image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_pipe.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/pipe/kel_channel_brasken_disk.h"

namespace ostak {
namespace {

constexpr uint32_t kFrame = 64;
constexpr uint32_t kBlock = 0x4000;

// A disk player in miniature: it answers every command word with 1, announces `announced`
// for its image and hands it out in 0x4000-byte blocks (a read ending after `blocks` of them
// when that is below the image's), and keeps what a database write sends.
class DiskPlayerPipe : public fuzz::StubPipe {
 public:
  DiskPlayerPipe(std::vector<uint8_t> image, uint32_t announced, uint32_t blocks)
      : StubPipe(0x5220), image_(std::move(image)), announced_(announced), blocks_(blocks) {}
  HRESULT ControlRequest(uint8_t request, uint16_t value, uint16_t, uint8_t reply[12]) override {
    std::memset(reply, 0, 12);
    reply[0] = 1;
    if (request == 130) {
      Queue("SKELDBSE", &announced_);
      at_ = 0;
      sent_ = 0;
      writing_ = false;
    } else if (request == 135) {
      Queue("SKELRDY.");
      Queue("SKELDATA");
      written_.clear();
      write_size_ = value;
      writing_ = true;
    }
    return S_OK;
  }
  HRESULT Read(void* buffer, uint32_t length, uint32_t* count, uint32_t) override {
    *count = 0;
    if (replies_.empty()) return E_TIMEOUT;
    std::vector<uint8_t>& front = replies_.front();
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(front.size()));
    std::memcpy(buffer, front.data(), n);
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) replies_.pop_front();
    *count = n;
    return S_OK;
  }
  HRESULT Write(const void* data, uint32_t length, uint32_t* count, uint32_t) override {
    *count = length;
    const auto* p = static_cast<const uint8_t*>(data);
    if (expect_block_) {
      written_.insert(written_.end(), p, p + length);
      expect_block_ = false;
      Queue("SKELDATA");
      return S_OK;
    }
    if (length != kFrame) return S_OK;
    if (std::memcmp(p, "CKELDATA", 8) == 0) {
      if (writing_) {
        expect_block_ = true;
      } else if (at_ < image_.size() && sent_ < blocks_) {
        Queue("SKELDATA");
        std::vector<uint8_t> block(kBlock, 0);
        const size_t n = std::min<size_t>(kBlock, image_.size() - at_);
        std::memcpy(block.data(), image_.data() + at_, n);
        at_ += n;
        ++sent_;
        replies_.push_back(std::move(block));
      } else {
        Queue("SKELDONE");
      }
    } else if (std::memcmp(p, "CKELINFO", 8) == 0) {
      Queue("SKELDONE");
    }
    return S_OK;
  }
  // What the last database write left on the player: its announced size of the blocks sent.
  std::vector<uint8_t> Written() const {
    return std::vector<uint8_t>(written_.begin(), written_.begin() + std::min<size_t>(write_size_, written_.size()));
  }

 private:
  void Queue(const char* token, const uint32_t* size = nullptr) {
    std::vector<uint8_t> frame(kFrame, 0);
    std::memcpy(frame.data(), token, 8);
    if (size != nullptr) std::memcpy(frame.data() + 8, size, 4);
    replies_.push_back(std::move(frame));
  }

  std::vector<uint8_t> image_;
  uint32_t announced_;
  uint32_t blocks_;
  size_t at_ = 0;
  uint32_t sent_ = 0;
  bool writing_ = false;
  bool expect_block_ = false;
  uint32_t write_size_ = 0;
  std::vector<uint8_t> written_;
  std::deque<std::vector<uint8_t>> replies_;
};

}  // namespace
}  // namespace ostak

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  static host::FakeClock clock;  // ready polls cost no time
  static bool once = [] {
    host::SetClockForTesting(&clock);
    host::SetTraceToStderr(false);
    return true;
  }();
  (void)once;
  fuzz::Input in{data, size};
  const uint8_t mode = in.Byte();
  uint32_t announced = 0;
  for (int i = 0; i < 4; ++i) announced |= uint32_t{in.Byte()} << (8 * i);
  std::vector<uint8_t> image(in.size - std::min(in.pos, in.size));
  in.Take(image.data(), image.size());
  // Mode bit 0: announce the size held (an honest player); bits 1-3: blocks before the read
  // ends (7: all of them).
  if (mode & 1) announced = static_cast<uint32_t>(image.size());
  const uint32_t blocks = (mode >> 1 & 7) == 7 ? UINT32_MAX : (mode >> 1 & 7);

  auto* first_pipe = new DiskPlayerPipe(image, announced, blocks);
  KelChannelBraskenDisk first(std::unique_ptr<IUsbPipe>(first_pipe), 0x5220);
  if (first.LoadDatabase() != S_OK) {
    fuzz::Check(first.image() == nullptr);
    return 0;
  }
  const std::vector<uint8_t> loaded = first.image()->GetImage();
  if (loaded.size() > 0xFFFF) return 0;  // more than command 135 can announce
  fuzz::Check(first.WriteDatabase(loaded.data(), static_cast<uint32_t>(loaded.size())) == S_OK);
  const std::vector<uint8_t> written = first_pipe->Written();
  fuzz::Check(written == loaded);
  KelChannelBraskenDisk again(
      std::make_unique<DiskPlayerPipe>(written, static_cast<uint32_t>(written.size()), UINT32_MAX), 0x5220);
  fuzz::Check(again.LoadDatabase() == S_OK);
  fuzz::Check(again.image()->GetImage() == loaded);
  return 0;
}
