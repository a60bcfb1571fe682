// Which build a user runs: the edition word and the version record that the
// tool prints and the app shows. Display data only; nothing behaves
// differently by edition.
#pragma once

#include <string>
#include <string_view>

#include "quorlin/json.h"

namespace quorlin {

class AppEdition {
  public:
    enum Value { basic, pro };

    constexpr AppEdition(Value value) : value_(value) {}  // NOLINT: implicit by design

    // "Brimvale compiled edition: pro", kept whole among the program's constants.
    static const char *compiledMarker();
    // The marker's word after its 27-character prefix; always pro here.
    static AppEdition current();
    // The edition of a raw value, none for any other text.
    static std::optional<AppEdition> fromRaw(std::string_view raw);

    std::string_view rawValue() const { return value_ == pro ? "pro" : "basic"; }
    std::string_view displayName() const { return value_ == pro ? "Pro" : "Basic"; }
    std::string_view appName() const { return value_ == pro ? "Brimvale Pro" : "Brimvale"; }
    Value value() const { return value_; }
    bool operator==(const AppEdition &) const = default;

  private:
    Value value_;
};

class AppVersion {
  public:
    // The running program's record, made once per process on first use.
    static const AppVersion &current();
    // From an information dictionary (a JSON object; null for none):
    // "CFBundleShortVersionString" and "CFBundleVersion" when they are texts,
    // else "development" and "unbundled".
    static AppVersion fromInfo(const Json &info, AppEdition edition = AppEdition::current());

    const std::string &version() const { return version_; }
    const std::string &build() const { return build_; }
    AppEdition edition() const { return edition_; }
    // "VERSION (build BUILD)".
    std::string description() const;
    // {"version":..., "build":..., "edition":...}; never decoded.
    Json toJson() const;

  private:
    AppVersion(std::string version, std::string build, AppEdition edition)
        : version_(std::move(version)), build_(std::move(build)), edition_(edition) {}

    std::string version_;
    std::string build_;
    AppEdition edition_;
};

}  // namespace quorlin
