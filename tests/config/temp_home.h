// A fresh home directory for one test, installed as the user's home for its lifetime.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/paths.h"

namespace korvalune::test {

class TempHome {
 public:
  TempHome()
      : dir_(MakeDir()), override_(config::UserHomeHook.Replace([d = dir_] {
          return std::optional<std::filesystem::path>(d);
        })) {}
  ~TempHome() {
    std::error_code ec;
    // Owner rights are added back first, since a test may have taken them off the directory and
    // the removal would then fail. Errors go to ec, so the destructor does not throw.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigDir() const { return dir_ / ".korvalune"; }
  std::filesystem::path ConfigFile() const { return ConfigDir() / "config.json"; }

 private:
  static std::filesystem::path MakeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvalune-home-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so the string returned below is the
    // directory made.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  std::filesystem::path dir_;
  // Declared after dir_, so the replacement function copies a path that is already set.
  base::Hook<std::optional<std::filesystem::path>()>::Override override_;
};

}  // namespace korvalune::test
