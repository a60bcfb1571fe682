// The client kit's calls that the sheets make themselves, for what changes
// neither the library nor a mount: the engine's cipher and device lists, the
// check of a current password, portable keyfiles, password strength and
// generation. Each call blocks; the sheets run them away from the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_records.h"
#include "quorlin/password_tools.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::views {

class SheetKit {
  public:
    virtual ~SheetKit();

    virtual CreationOptions creationOptions(Cancellation *cancellation) = 0;
    virtual std::vector<ImagingDevice> imagingDevices(Cancellation *cancellation) = 0;
    // Opens and checks the container with the given credentials without
    // changing it; the result tells the longest new password it accepts.
    virtual ContainerInfo checkPassword(const std::string &file, std::string_view password,
                                        std::string_view systemKey, std::uint32_t algorithm,
                                        Cancellation *cancellation) = 0;
    virtual SecretBytes readKeyfile(const std::string &path) = 0;
    virtual SecretBytes createKeyfile(const std::string &path, const std::string &distinctFrom) = 0;
    virtual std::optional<PasswordStrength> estimate(std::string_view password) = 0;
    virtual SecretBytes generatePassword(std::int64_t length, std::int64_t limit, bool symbols) = 0;
};

// The kit itself: the engine (none: the one beside the running program), the
// keyfile functions, the shared estimator and the generator.
class EngineSheetKit final : public SheetKit {
  public:
    explicit EngineSheetKit(std::optional<std::filesystem::path> engine = std::nullopt,
                            PasswordEstimator *estimator = nullptr);

    CreationOptions creationOptions(Cancellation *cancellation) override;
    std::vector<ImagingDevice> imagingDevices(Cancellation *cancellation) override;
    ContainerInfo checkPassword(const std::string &file, std::string_view password,
                                std::string_view systemKey, std::uint32_t algorithm,
                                Cancellation *cancellation) override;
    SecretBytes readKeyfile(const std::string &path) override;
    SecretBytes createKeyfile(const std::string &path, const std::string &distinctFrom) override;
    std::optional<PasswordStrength> estimate(std::string_view password) override;
    SecretBytes generatePassword(std::int64_t length, std::int64_t limit, bool symbols) override;

  private:
    EngineClient engine_;
    PasswordEstimator *estimator_;
};

}  // namespace quorlin::views
