// The compiled edition marker and the version record of the running program.
#include "quorlin/app_version.h"

#include <cstdlib>

namespace quorlin {

namespace {

// Kept as one constant so that the whole marker is visible in the binary.
[[gnu::used]] constexpr char kCompiledMarker[] = "Brimvale compiled edition: pro";
constexpr std::size_t kMarkerPrefixLength = 27;  // "Brimvale compiled edition: "

// The build's information dictionary. The build may define the version and
// build number (BV_APP_VERSION, BV_APP_BUILD); an unversioned build has none.
Json buildInfo() {
    Json info = Json::object();
#ifdef BV_APP_VERSION
    info["CFBundleShortVersionString"] = BV_APP_VERSION;
#endif
#ifdef BV_APP_BUILD
    info["CFBundleVersion"] = BV_APP_BUILD;
#endif
    return info;
}

std::string infoText(const Json &info, const char *key, const char *fallback) {
    if (info.is_object()) {
        auto it = info.find(key);
        if (it != info.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return fallback;
}

}  // namespace

const char *AppEdition::compiledMarker() {
    return kCompiledMarker;
}

std::optional<AppEdition> AppEdition::fromRaw(std::string_view raw) {
    if (raw == "pro") {
        return AppEdition(pro);
    }
    if (raw == "basic") {
        return AppEdition(basic);
    }
    return std::nullopt;
}

AppEdition AppEdition::current() {
    static const AppEdition edition = [] {
        const auto parsed = fromRaw(std::string_view(kCompiledMarker).substr(kMarkerPrefixLength));
        if (!parsed) {
            std::abort();  // a build whose marker names no edition is not a valid build
        }
        return *parsed;
    }();
    return edition;
}

AppVersion AppVersion::fromInfo(const Json &info, AppEdition edition) {
    return AppVersion(infoText(info, "CFBundleShortVersionString", "development"),
                      infoText(info, "CFBundleVersion", "unbundled"), edition);
}

const AppVersion &AppVersion::current() {
    static const AppVersion version = fromInfo(buildInfo());
    return version;
}

std::string AppVersion::description() const {
    return version_ + " (build " + build_ + ")";
}

Json AppVersion::toJson() const {
    json::ObjectWriter w;
    w.required("version", version_);
    w.required("build", build_);
    w.required("edition", std::string(edition_.rawValue()));
    return w.take();
}

}  // namespace quorlin
