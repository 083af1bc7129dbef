/*
 * Builds the native-messaging manifests and writes them to, or removes them from, the browsers'
 * folders. ManifestTargets chooses the files: a single Chromium-form file in `into` when it is
 * set, otherwise three folders for the whole machine or under $HOME, each placed under `root` when
 * one is given. ManifestText renders the JSON for one form, and Install and Uninstall walk the
 * targets in order, stopping at the first failure, so files handled before it stay written or
 * removed.
 */
#include "manifests.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/fileutil.h"

namespace opalgate::bridge {

namespace fs = std::filesystem;

namespace {

// Re-roots an absolute path; for example, root "/stage" and "/etc/x" give "/stage/etc/x", while an
// empty root returns the path unchanged.
fs::path under(const fs::path& root, const fs::path& absolute) {
  if (root.empty()) return absolute;
  return root / absolute.relative_path();
}

}  // namespace

std::string ManifestText(ManifestForm form, const fs::path& hostPath) {
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json m{
      {"name", kNativeHostName},
      {"description", "Opalgate web bridge: lets allowed bank pages use the Kestrand token"},
      {"path", hostPath.string()},
      {"type", "stdio"}};
  // Chromium names the extension by its origin URL with a trailing slash, Firefox by its extension
  // id.
  if (form == ManifestForm::Chromium)
    m["allowed_origins"] = {std::string("chrome-extension://") + kChromiumExtensionId + "/"};
  else
    m["allowed_extensions"] = {kFirefoxExtensionId};
  return m.dump(2) + "\n";
}

std::vector<ManifestTarget> ManifestTargets(const ManifestOptions& o) {
  const std::string file = std::string(kNativeHostName) + ".json";
  // `into` overrides both the scope and the root.
  if (!o.into.empty()) return {{o.into / file, ManifestForm::Chromium}};
  std::vector<ManifestTarget> targets;
  if (o.scope == ManifestOptions::Scope::System) {
    targets.push_back(
        {under(o.root, "/etc/chromium/native-messaging-hosts") / file, ManifestForm::Chromium});
    targets.push_back(
        {under(o.root, "/etc/opt/chrome/native-messaging-hosts") / file, ManifestForm::Chromium});
    targets.push_back(
        {under(o.root, "/usr/lib/mozilla/native-messaging-hosts") / file, ManifestForm::Firefox});
  } else {
    // An unset or empty HOME falls back to "/".
    const char* home = std::getenv("HOME");
    const fs::path h = under(o.root, home && *home ? home : "/");
    targets.push_back({h / ".config/chromium/NativeMessagingHosts" / file, ManifestForm::Chromium});
    targets.push_back(
        {h / ".config/google-chrome/NativeMessagingHosts" / file, ManifestForm::Chromium});
    targets.push_back({h / ".mozilla/native-messaging-hosts" / file, ManifestForm::Firefox});
  }
  return targets;
}

bool InstallManifests(const ManifestOptions& o, std::vector<fs::path>* done, std::string* error) {
  // A relative host path is refused before any file is written.
  if (!o.host.is_absolute()) {
    if (error) *error = "the host path must be absolute: " + o.host.string();
    return false;
  }
  for (const ManifestTarget& t : ManifestTargets(o)) {
    std::error_code ec;
    // Succeeds without error when the folders already exist.
    fs::create_directories(t.file.parent_path(), ec);
    if (ec || !plat::WriteFileAtomic(t.file, ManifestText(t.form, o.host))) {
      if (error)
        *error = "cannot write " + t.file.string() + (ec ? ": " + ec.message() : std::string());
      return false;
    }
    // Browsers run as their user: the manifest must be readable whatever the umask.
    fs::permissions(t.file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    if (done) done->push_back(t.file);
  }
  return true;
}

bool UninstallManifests(const ManifestOptions& o, std::vector<fs::path>* done, std::string* error) {
  for (const ManifestTarget& t : ManifestTargets(o)) {
    std::error_code ec;
    // A missing file is removed without error and returns false, so it is neither a failure nor
    // listed in done.
    const bool removed = fs::remove(t.file, ec);
    if (ec) {
      if (error) *error = "cannot remove " + t.file.string() + ": " + ec.message();
      return false;
    }
    if (removed && done) done->push_back(t.file);
  }
  return true;
}

}  // namespace opalgate::bridge
