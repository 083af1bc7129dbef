/*
 * Converts the certificate manifest between JSON text and ManifestEntry lists. json::parse runs
 * with exceptions off, so text that does not parse gives a discarded value, fails the object test,
 * and yields an empty list. An entry's reader and keySerial are kept only when they are strings,
 * and only integer owners are kept. ManifestText writes all four fields of every entry back.
 */
#include "cert_manifest.h"

#include <nlohmann/json.hpp>

namespace mw {

using json = nlohmann::json;

std::vector<ManifestEntry> ParseManifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("entries") || !j["entries"].is_array()) return out;
  for (const json& e : j["entries"]) {
    if (!e.is_object()) continue;
    ManifestEntry x;
    if (!e.contains("file") || !e["file"].is_string()) continue;
    x.file = e["file"].get<std::string>();
    if (x.file.empty() || x.file.find('/') != std::string::npos || x.file[0] == '.') continue;
    if (e.contains("reader") && e["reader"].is_string()) x.reader = e["reader"];
    if (e.contains("keySerial") && e["keySerial"].is_string()) x.keySerial = e["keySerial"];
    if (e.contains("owners") && e["owners"].is_array())
      for (const json& o : e["owners"])
        if (o.is_number_integer()) x.owners.insert(o.get<long>());
    out.push_back(std::move(x));
  }
  return out;
}

std::string ManifestText(const std::vector<ManifestEntry>& entries) {
  json arr = json::array();
  for (const ManifestEntry& e : entries)
    arr.push_back(
        {{"file", e.file}, {"reader", e.reader}, {"keySerial", e.keySerial}, {"owners", e.owners}});
  // dump(1) indents by one space per level, and owners come out as an array in the set's ascending
  // order; ParseManifest never reads "version".
  return json{{"version", 1}, {"entries", arr}}.dump(1);
}

}  // namespace mw
