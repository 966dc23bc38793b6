// The sibling file of a tag rewrite.
#include "media/tag_rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "media/handler_factory.h"

namespace ostak {

TagRewrite::TagRewrite(std::string_view path) : path_(path), new_path_(std::string(path) + ".new") {}

TagRewrite::~TagRewrite() {
  if (stream_) stream_->Close();
  std::string host;
  if (opened_ && !committed_ && MediaHostPath(new_path_, &host)) unlink(host.c_str());
}

HRESULT TagRewrite::Open() {
  std::string host;
  if (!MediaHostPath(new_path_, &host)) return HResultFromErrno(ENOENT);
  // unlink removes a planted link itself, never its target; the exclusive create below then
  // refuses anything that appears in between.
  if (unlink(host.c_str()) != 0 && errno != ENOENT) return HResultFromErrno(errno);
  stream_ = std::make_unique<FileStream>();
  if (HRESULT hr = stream_->Open(new_path_, kFileRead | kFileWrite | kFileCreate | kFileExclusive, kDefaultFileMode);
      Failed(hr)) {
    stream_.reset();
    return hr;
  }
  opened_ = true;
  return S_OK;
}

HRESULT TagRewrite::Commit() {
  if (!stream_) return E_FAIL;
  HRESULT hr = stream_->Flush();
  if (HRESULT closed = stream_->Close(); Succeeded(hr) && Failed(closed)) hr = closed;
  stream_.reset();
  if (Failed(hr)) return hr;
  std::string old_host, new_host;
  if (!MediaHostPath(path_, &old_host) || !MediaHostPath(new_path_, &new_host)) return HResultFromErrno(ENOENT);
  struct stat st {};
  if (stat(old_host.c_str(), &st) == 0) chmod(new_host.c_str(), st.st_mode & 07777);
  // rename(2) replaces the old file atomically: readers see the old file or the new one.
  if (rename(new_host.c_str(), old_host.c_str()) != 0) return HResultFromErrno(errno);
  committed_ = true;
  return S_OK;
}

}  // namespace ostak
