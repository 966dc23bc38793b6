// Shared piece of the fuzz targets that stand in for a player on the vendor USB pipe: the
// operations of IUsbPipe that every stand-in answers alike (open, close, no clone, a fixed
// product id and path), so that a target writes only its control, read and write answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/pipe/usb_pipe.h"

namespace ostak::fuzz {

class StubPipe : public IUsbPipe {
 public:
  explicit StubPipe(uint32_t product_id) : product_id_(product_id) {}
  HRESULT Open() override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  std::unique_ptr<IUsbPipe> Clone() const override { return nullptr; }
  HRESULT GetProductId(uint32_t* id) override {
    *id = product_id_;
    return S_OK;
  }
  std::string GetId() override { return "fuzz@"; }
  std::string GetDevicePath() override { return "fuzz"; }

 private:
  uint32_t product_id_;
};

}  // namespace ostak::fuzz
