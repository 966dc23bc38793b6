// File-to-file copy throughput of StreamCopier::Copy and CopyStream next to /bin/cp of the
// same 256 MiB file (page-cache warm). Every benchmark reports bytes per second; our copies
// should stay within 1.1x of cp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/file_stream.h"
#include "core/streams.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = uint64_t{256} << 20;

// The source file, made once per process in $TMPDIR (or /tmp) and removed at exit.
class TempFiles {
 public:
  static TempFiles& Get() {
    static TempFiles files;
    return files;
  }
  const std::string& source() const { return source_; }
  const std::string& target() const { return target_; }
  bool ok() const { return ok_; }

 private:
  TempFiles() {
    if (dir_.path().empty()) return;
    source_ = dir_.File("source");
    target_ = dir_.File("target");
    int fd = ::open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<uint64_t> block((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
        ::close(fd);
        return;
      }
    }
    ::close(fd);
    // Warm the page cache.
    fd = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    ok_ = true;
  }

  ostak::test_support::TempDir dir_{"copy-bench"};
  std::string source_, target_;
  bool ok_ = false;
};

// Runs one copy per iteration; the target is removed (outside the timing) before each.
template <typename CopyFn>
void RunCopies(benchmark::State& state, CopyFn copy) {
  TempFiles& files = TempFiles::Get();
  if (!files.ok()) {
    state.SkipWithError("could not make the 256 MiB source file");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(files.target().c_str());
    state.ResumeTiming();
    if (!copy(files.source(), files.target())) {
      state.SkipWithError("copy failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

bool OpenPair(const std::string& from, const std::string& to, std::unique_ptr<ostak::FileStream>* src,
              std::unique_ptr<ostak::FileStream>* dst) {
  using namespace ostak;
  return Succeeded(OpenFileStream(from, kFileRead | kFileSequential, src)) &&
         Succeeded(OpenFileStream(to, kFileWrite | kFileCreate | kFileTruncate, dst));
}

void BM_StreamCopier(benchmark::State& state) {
  RunCopies(state, [](const std::string& from, const std::string& to) {
    std::unique_ptr<ostak::FileStream> src, dst;
    if (!OpenPair(from, to, &src, &dst)) return false;
    ostak::StreamCopier copier;  // the mass-storage channel's 2 MiB maximum chunk
    return copier.Copy(src.get(), dst.get(), nullptr) == ostak::S_FALSE && ostak::Succeeded(dst->Close());
  });
}

void BM_CopyStream(benchmark::State& state) {
  RunCopies(state, [](const std::string& from, const std::string& to) {
    std::unique_ptr<ostak::FileStream> src, dst;
    if (!OpenPair(from, to, &src, &dst)) return false;
    return ostak::CopyStream(src.get(), dst.get(), 0x10000) == ostak::S_OK && ostak::Succeeded(dst->Close());
  });
}

// StreamCopier into a sink that is not a plain file stream: the buffered read/write path.
class PlainSink : public ostak::IDataStream {
 public:
  explicit PlainSink(ostak::FileStream* file) : file_(file) {}
  ostak::HRESULT Read(void* dst, uint32_t length, uint32_t* count) override { return file_->Read(dst, length, count); }
  ostak::HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    return file_->Write(src, length, count);
  }

 private:
  ostak::FileStream* file_;
};

void BM_StreamCopierBuffered(benchmark::State& state) {
  RunCopies(state, [](const std::string& from, const std::string& to) {
    std::unique_ptr<ostak::FileStream> src, dst;
    if (!OpenPair(from, to, &src, &dst)) return false;
    PlainSink sink(dst.get());
    ostak::StreamCopier copier;
    return copier.Copy(src.get(), &sink, nullptr) == ostak::S_FALSE && ostak::Succeeded(dst->Close());
  });
}

void BM_Cp(benchmark::State& state) {
  RunCopies(state, [](const std::string& from, const std::string& to) {
    std::string cp = "/bin/cp";
    std::vector<char*> argv = {cp.data(), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, cp.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

// Interleaved registration keeps the three under the same machine load as far as possible.
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamCopier)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamCopierBuffered)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
