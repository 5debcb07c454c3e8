// The built-in pop-up pictures that status cards show, kept inside the program and written
// on demand to a private per-user cache folder so a card can load them from a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::notification {

// The embedded bytes of "pop-up/<name>", or none.
std::optional<std::string_view> PopupResource(std::string_view resource_name);

// $XDG_RUNTIME_DIR/korvalune/assets/pop-up when XDG_RUNTIME_DIR is set, else
// $HOME/.cache/korvalune/assets/pop-up.
base::Result<std::filesystem::path> PopupCacheDir();

// The path of the named picture ("thinking.png", "connected.png", "disconnected.png") in the
// cache, as "<name>.<12 hex digits of its SHA-256>", written when missing or different. The
// folders below the base are created 0700 and must belong to this user, be real folders and
// not be writable by others; the file is written under a fresh name and renamed into place.
base::Result<std::string> PopupAssetPath(std::string_view name);

}  // namespace korvalune::notification
