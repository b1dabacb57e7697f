#ifndef INTERNAL_SITE_RELEASE_H_
#define INTERNAL_SITE_RELEASE_H_

// Facts about the published engine artefacts that more than one page states. Keeping them
// here makes the downloads page, the release article and the guides agree byte for byte.

#include <string_view>

namespace site::release {

// The native release candidate artefacts and their SHA-256 digests.
inline constexpr std::string_view MacOSDiskImage = "veskwright-1.0.0-rc.1-darwin-arm64.dmg";
inline constexpr std::string_view MacOSDiskImageSHA256 =
    "8586456bf769d958178bbecce38807f581379cb0f80b37ad591f882da7a0c17c";
inline constexpr std::string_view LinuxArchive = "veskwright-1.0.0-rc.1-linux-amd64.tar.gz";
inline constexpr std::string_view LinuxArchiveSHA256 =
    "ca9bc48a2a2b03ff1566bfa7a1f4bd3d0da9755911c44209a7d02675987c4c32";
// The Developer ID identity that signs and notarises the macOS disk image.
inline constexpr std::string_view MacOSSigningIdentity =
    "Developer ID Application: Tolvern Software (Q7VESK42RC)";

// The agent skill archive and the editor preview package.
inline constexpr std::string_view SkillTag = "skill/v0.1.0";
inline constexpr std::string_view SkillArchive = "quorra-vesk-skill-v0.1.0.zip";
inline constexpr std::string_view SkillArchiveSHA256 =
    "3561a8ab24f3b71c05a6afa4b05c883d5429334027b81d5117750a5459fd9e47";
inline constexpr std::string_view EditorTag = "vscode/v0.1.0-preview.1";
inline constexpr std::string_view EditorPackage = "quorra-vesk-0.1.0-preview.1.vsix";
inline constexpr std::string_view EditorPackageSHA256 =
    "95754bba516547b8540b0eab494350890a5917d5072e49b7e405585f02f7c063";

// The SSH key that signs the release tags, by its SHA-256 fingerprint.
inline constexpr std::string_view TagSigningKeyFingerprint =
    "SHA256:8+Goj7KGgwg7pJKU86t6Yp5NyHhTMsg+0Sm4ARpRS8g";

}  // namespace site::release

#endif  // INTERNAL_SITE_RELEASE_H_
