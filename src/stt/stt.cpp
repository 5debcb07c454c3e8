/*
 * Builds each sentinel error once, on first call, and wraps both into a new error so either can be
 * tested for.
 */
#include "stt/stt.h"

#include "base/format.h"

namespace korvalune::stt {

const base::Error& ErrSTTUnavailable() {
  static const base::Error err("语音转写服务不可用");
  return err;
}

const base::Error& ErrCloudDeviceIDMissing() {
  static const base::Error err("缺少云端设备 ID");
  return err;
}

base::Error CloudDeviceIDMissingError() {
  return base::Errorf("%w: %w", ErrSTTUnavailable(), ErrCloudDeviceIDMissing());
}

}  // namespace korvalune::stt
