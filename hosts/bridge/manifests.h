// The native-messaging manifests that tell the browsers where the bridge is
// and which extension may start it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace opalgate::bridge {

inline constexpr const char* kNativeHostName = "com.kestrand.opalgate";
inline constexpr const char* kChromiumExtensionId = "ehhibkoigjohflkjpbjiombbnnmhjcod";
inline constexpr const char* kFirefoxExtensionId = "opalgate-bridge@kestrand";

enum class ManifestForm { Chromium, Firefox };

struct ManifestOptions {
  enum class Scope { User, System };
  Scope scope = Scope::User;
  std::filesystem::path root;  // every folder goes under it when set (a staged install)
  std::filesystem::path into;  // set: only the Chromium form, into this folder
  std::filesystem::path host;  // the program's absolute path
};

struct ManifestTarget {
  std::filesystem::path file;
  ManifestForm form;
};

// The manifest's JSON text for `hostPath`.
std::string ManifestText(ManifestForm form, const std::filesystem::path& hostPath);

// Where the manifests go: the Chromium, Chrome and Firefox folders of the
// machine (System) or of $HOME (User), or `into` alone.
std::vector<ManifestTarget> ManifestTargets(const ManifestOptions& options);

// Writes (atomically) or removes the manifests; the files handled go to
// `done`. False with a reason at the first failure.
bool InstallManifests(const ManifestOptions& options, std::vector<std::filesystem::path>* done,
                      std::string* error);
bool UninstallManifests(const ManifestOptions& options, std::vector<std::filesystem::path>* done,
                        std::string* error);

}  // namespace opalgate::bridge
