// Settings installed for the life of one object, then the earlier ones put
// back. The settings are the process's: for tests only.
#pragma once

#include <functional>

#include "settings/settings.h"

namespace testing_util {

class ScopedSettings {
 public:
  // Installs the current settings as `edit` changes them.
  explicit ScopedSettings(const std::function<void(settings::Settings&)>& edit) : saved_(settings::Current()) {
    settings::Settings changed = saved_;
    edit(changed);
    settings::Install(changed);
  }
  ~ScopedSettings() { settings::Install(saved_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  const settings::Settings saved_;
};

}  // namespace testing_util
