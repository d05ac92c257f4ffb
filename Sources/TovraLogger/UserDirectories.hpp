#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// Finds the user's documents folder the way desktop Linux names it: XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs (default $HOME/.config/user-dirs.dirs), else $HOME/Documents.
// The folder is only named, never created.
class UserDirectories {
 public:
  struct Constants {
    static constexpr std::string_view userDirsFile = "user-dirs.dirs";
    static constexpr std::string_view defaultConfigFolder = ".config";
    static constexpr std::string_view documentsKey = "XDG_DOCUMENTS_DIR";
    static constexpr std::string_view defaultDocumentsFolder = "Documents";
  };

  // Looks up an environment variable; none when it is unset.
  using Environment = std::function<std::optional<std::string>(std::string_view name)>;

  // From the process environment; without $HOME the home folder comes from the user database.
  static std::optional<std::string> documentsFolder();
  // From the given environment only; none without a home folder.
  static std::optional<std::string> documentsFolder(const Environment& environment);
};

}  // namespace tovra
