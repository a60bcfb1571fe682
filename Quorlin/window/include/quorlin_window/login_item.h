// The app's start at sign-in: an XDG autostart entry in the user's
// configuration folder that starts the app with --login-item.
#pragma once

#include <string>

#include "quorlin_window/shell_ports.h"

namespace quorlin::window {

class AutostartEntry final : public LoginItem {
  public:
    // The argument that marks a start at sign-in.
    static constexpr const char *kLoginArgument = "--login-item";

    // `configDirectory`: the folder that holds "autostart"; `executable`:
    // the absolute path the entry starts.
    AutostartEntry(std::string configDirectory, std::string executable);

    // "<home>/.config" of the effective user, the home folder from the user
    // database. Throws EngineFailure "file" when the user has none.
    static std::string defaultConfigDirectory();

    // The entry's text for `executable`. Throws EngineFailure "usage" for a
    // path that is not absolute or holds a control character.
    static std::string entryText(const std::string &executable);

    const std::string &file() const { return file_; }

    // The entry exists and starts this executable with the sign-in argument.
    bool enabled() const override;
    // Writes the entry atomically (a reader sees the old or the new file)
    // or removes it. Throws EngineFailure "file" on failure.
    void setEnabled(bool enabled) override;

  private:
    std::string directory_;
    std::string file_;
    std::string executable_;
};

}  // namespace quorlin::window
