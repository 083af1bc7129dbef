// tokenctl: create, insert, remove, press and inspect virtual tokens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates.h"
#include "description.h"
#include "platform/command_line.h"
#include "platform/fileutil.h"
#include "platform/paths.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kExitFailure = 1;

const char* const kUsage =
    "usage: tokenctl create DESCRIPTION.json --out IMAGE [--settings RUControl.ini]\n"
    "       tokenctl insert IMAGE --reader NAME [--replace] [--unchecked]\n"
    "       tokenctl remove --reader NAME\n"
    "       tokenctl press --reader NAME\n"
    "       tokenctl show (--reader NAME | IMAGE) [--json]\n"
    "       tokenctl list [--json]\n"
    "       tokenctl add-reader NAME\n"
    "       tokenctl --help | --version\n";

// The command line of this run; every usage error goes through it.
plat::cli::CommandLine* g_line = nullptr;

int usage(const std::string& why) { return g_line->UsageError(why); }

int failure(const std::string& why) {
  std::cerr << "tokenctl: " << why << "\n";
  return kExitFailure;
}

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> out, reader, settings;
  bool json = false, replace = false, unchecked = false;
};

// The options of every command; each command checks which it needs.
Args readArgs(const plat::cli::CommandLine& line) {
  Args a;
  a.positional = line.Positional();
  a.positional.erase(a.positional.begin());  // the command
  a.out = line.OptionalValue(QStringLiteral("out"));
  a.reader = line.OptionalValue(QStringLiteral("reader"));
  a.settings = line.OptionalValue(QStringLiteral("settings"));
  a.json = line.IsSet(QStringLiteral("json"));
  a.replace = line.IsSet(QStringLiteral("replace"));
  a.unchecked = line.IsSet(QStringLiteral("unchecked"));
  return a;
}

bool checkReader(const std::string& name, std::string& error) {
  if (softcard::IsValidReaderName(name)) return true;
  error = "invalid reader name \"" + name + "\" (one plain folder name, not starting with '.')";
  return false;
}

std::optional<std::string> readWhole(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Places `bytes` as `target` through a temporary file in the same folder, so
// the reader module sees the image appear whole in one rename.
bool placeAtomically(const fs::path& target, const std::string& bytes, std::string& error) {
  plat::RemoveStaleTempFiles(target.parent_path());
  std::string tmpl = plat::TempNameFor(target, "insert", 0).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    error =
        "cannot create a file in " + target.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmpl.c_str(), target.c_str()) == 0;
  if (!ok) {
    error = "cannot place the image: " + std::string(std::strerror(errno));
    ::unlink(tmpl.c_str());
  }
  return ok;
}

int cmdCreate(const Args& a) {
  if (a.positional.size() != 1 || !a.out)
    return usage("create needs DESCRIPTION.json and --out IMAGE");
  std::string error;
  auto text = readWhole(a.positional[0], error);
  if (!text) return failure(error);
  json description;
  try {
    description = json::parse(*text);
  } catch (const json::exception& e) {
    return failure(a.positional[0] + ": not valid JSON: " + e.what());
  }
  tokenctl::BuildOptions options;
  std::optional<std::string> settings = a.settings;
  if (!settings) {
    if (const char* env = std::getenv("KS_RUCONTROL_INI"); env && *env) settings = env;
  }
  if (settings) {
    options.factorySeed = tokenctl::ReadFactorySeed(*settings, error);
    if (!error.empty()) return failure(error);
  }
  auto image = tokenctl::BuildImage(description, options, error);
  if (!image) return failure(a.positional[0] + ": " + error);
  if (!softcard::SaveImageFile(*a.out, *image, &error)) return failure(*a.out + ": " + error);
  return 0;
}

int cmdInsert(const Args& a) {
  if (a.positional.size() != 1 || !a.reader) return usage("insert needs IMAGE and --reader NAME");
  std::string error;
  if (!checkReader(*a.reader, error)) return failure(error);
  auto bytes = readWhole(a.positional[0], error);
  if (!bytes) return failure(error);
  if (!a.unchecked && !softcard::ParseImage(*bytes, &error)) {
    return failure(a.positional[0] + ": " + error);
  }
  std::error_code ec;
  fs::create_directories(softcard::ReaderFolder(*a.reader), ec);
  if (ec) return failure("cannot create reader " + *a.reader + ": " + ec.message());
  const fs::path target = softcard::ReaderImagePath(*a.reader);
  if (!a.replace && fs::exists(target, ec)) {
    return failure("reader " + *a.reader + " already holds a token (remove it or use --replace)");
  }
  ::unlink(softcard::ReaderPressPath(*a.reader).c_str());
  if (!placeAtomically(target, *bytes, error)) return failure(error);
  return 0;
}

int cmdRemove(const Args& a) {
  if (!a.positional.empty() || !a.reader) return usage("remove needs --reader NAME");
  std::string error;
  if (!checkReader(*a.reader, error)) return failure(error);
  if (::unlink(softcard::ReaderImagePath(*a.reader).c_str()) != 0) {
    if (errno == ENOENT) return failure("no token in reader " + *a.reader);
    return failure("cannot remove the token: " + std::string(std::strerror(errno)));
  }
  ::unlink(softcard::ReaderPressPath(*a.reader).c_str());
  return 0;
}

int cmdPress(const Args& a) {
  if (!a.positional.empty() || !a.reader) return usage("press needs --reader NAME");
  std::string error;
  if (!checkReader(*a.reader, error)) return failure(error);
  std::error_code ec;
  if (!fs::exists(softcard::ReaderImagePath(*a.reader), ec)) {
    return failure("no token in reader " + *a.reader);
  }
  // A marker beside the image: the host may hold the token's lock while the
  // chip waits, and the chip consumes the marker on its next command.
  const int fd =
      ::open(softcard::ReaderPressPath(*a.reader).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure("cannot press: " + std::string(std::strerror(errno)));
  ::close(fd);
  return 0;
}

const char* adminFormName(softcard::AdminForm f) {
  switch (f) {
    case softcard::AdminForm::Plain:
      return "plain";
    case softcard::AdminForm::Encrypted:
      return "encrypted";
    case softcard::AdminForm::Fallback:
      return "fallback";
    case softcard::AdminForm::Auto:
      break;
  }
  return "auto";
}

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

json describe(const softcard::TokenImage& im) {
  auto pin = [](const softcard::Credential& c) -> json {
    if (!c.present) return nullptr;
    return json{{"retries", c.retries}, {"max", c.maxRetries}};
  };
  json files = json::array();
  for (const auto& [dfid, df] : im.dfs) {
    json efs = json::array();
    for (const auto& [fid, ef] : df.efs) {
      efs.push_back({{"fid", hex4(fid)},
                     {"size", ef.data.size()},
                     {"read", ef.readAccess},
                     {"write", ef.writeAccess}});
    }
    files.push_back({{"df", hex4(dfid)}, {"efs", std::move(efs)}});
  }
  json containers = json::array();
  for (unsigned slot = 0; slot < softcard::kContainerSlots; ++slot) {
    const softcard::Container& c = im.containers[slot];
    json j{{"slot", slot}, {"name", c.name}, {"inUse", c.inUse}, {"keyFlags", c.keyFlags}};
    for (unsigned spec : {1u, 2u}) {
      const auto* ef = im.FindEF(softcard::kFidContainerDF, softcard::CertificateFid(slot, spec));
      if (!ef || ef->data.empty()) continue;
      json cert = tokenctl::DescribeCertificate(ef->data);
      cert["bytes"] = ef->data.size();
      j[spec == 1 ? "exchange" : "signature"] = std::move(cert);
    }
    // Only what the public half tells; the private key is never shown.
    for (unsigned spec : {1u, 2u}) {
      const softcard::StoredKey& k = c.keys[spec - 1];
      if (!k.present) continue;
      j[spec == 1 ? "exchangeKey" : "signatureKey"] = {
          {"type", tokenctl::DescribePublicKey(k.publicKey)}, {"local", k.local}};
    }
    containers.push_back(std::move(j));
  }
  const auto* pinTag = im.FindEF(softcard::kFidMiddlewareDF, softcard::kFidMiddlewareBase);
  return json{
      {"keySerial", im.keySerial},
      {"hwSerial", softcard::ToHex(im.hwSerial.data(), im.hwSerial.size())},
      {"cid", im.cid},
      {"cosVersion", im.cosVersion},
      {"pressKeyType", im.pressKeyType},
      {"encMac", im.encMac},
      {"productCode", im.productCode},
      {"apps", im.apps},
      {"totalSize", im.totalSize},
      {"freeSize", im.freeSize},
      {"devType", im.devType},
      {"hwType", im.hwType},
      {"label", im.label},
      {"adminForm", adminFormName(im.adminForm)},
      {"blank", !im.mfPresent},
      {"userPin", pin(im.userPin)},
      {"soPin", pin(im.soKey)},
      {"adminKey", pin(im.adminKey)},
      {"pinTag", pinTag ? json(softcard::ToHex(pinTag->data)) : json(nullptr)},
      {"bankRecord", im.FindEF(softcard::kFidBankDF, softcard::kFidBankRecord) != nullptr},
      {"files", std::move(files)},
      {"containers", std::move(containers)},
      {"button",
       {{"required", im.button.required},
        {"autoPressAfterMs", im.button.autoPressAfterMs},
        {"waiting", im.button.waiting},
        {"pressed", im.button.pressed}}},
  };
}

std::string retriesText(const json& j) {
  if (j.is_null()) return "none";
  return std::to_string(j["retries"].get<int>()) + " of " + std::to_string(j["max"].get<int>()) +
         " tries left";
}

void printText(const json& j, bool pressMarker) {
  std::ostringstream o;
  char cos[8];
  std::snprintf(cos, sizeof cos, "0x%02X", j["cosVersion"].get<unsigned>());
  char apps[16];
  std::snprintf(apps, sizeof apps, "0x%08X", j["apps"].get<unsigned>());
  o << "key serial:       " << j["keySerial"].get<std::string>() << "\n"
    << "hardware serial:  " << j["hwSerial"].get<std::string>() << "\n"
    << "chip id:          " << j["cid"].get<std::string>() << "\n"
    << "COS version:      " << cos << "\n"
    << "press-key type:   " << j["pressKeyType"].get<int>() << "\n"
    << "encrypted cmds:   " << (j["encMac"].get<bool>() ? "yes" : "no") << "\n"
    << "product code:     " << j["productCode"].get<std::string>() << "\n"
    << "application:      " << apps << "\n"
    << "size:             " << j["freeSize"].get<uint32_t>() << " free of "
    << j["totalSize"].get<uint32_t>() << "\n"
    << "device type:      " << j["devType"].get<int>() << " (hardware type "
    << j["hwType"].get<int>() << ")\n"
    << "label:            " << j["label"].get<std::string>() << "\n"
    << "state:            " << (j["blank"].get<bool>() ? "blank" : "formatted") << "\n"
    << "user PIN:         " << retriesText(j["userPin"]) << "\n"
    << "SO PIN:           " << retriesText(j["soPin"]) << "\n"
    << "admin key:        " << retriesText(j["adminKey"]) << " (form "
    << j["adminForm"].get<std::string>() << ")\n"
    << "PIN tag:          "
    << (j["pinTag"].is_null() ? std::string("absent") : j["pinTag"].get<std::string>()) << "\n"
    << "bank record:      " << (j["bankRecord"].get<bool>() ? "present" : "absent") << "\n";
  const json& b = j["button"];
  o << "button:           " << (b["required"].get<bool>() ? "required" : "not required");
  if (b["autoPressAfterMs"].get<uint32_t>()) {
    o << ", pressed by itself after " << b["autoPressAfterMs"].get<uint32_t>() << " ms";
  }
  if (b["waiting"].get<bool>()) o << ", waiting";
  if (b["pressed"].get<bool>() || pressMarker) o << ", pressed";
  o << "\n";
  for (const json& df : j["files"]) {
    o << "DF " << df["df"].get<std::string>() << ":";
    if (df["efs"].empty()) o << " (empty)";
    o << "\n";
    for (const json& ef : df["efs"]) {
      o << "  EF " << ef["fid"].get<std::string>() << "  " << ef["size"].get<size_t>()
        << " bytes, read " << ef["read"].get<int>() << ", write " << ef["write"].get<int>() << "\n";
    }
  }
  for (const json& c : j["containers"]) {
    if (!c["inUse"].get<bool>() && c["name"].get<std::string>().empty()) continue;
    o << "container " << c["slot"].get<int>() << ": \"" << c["name"].get<std::string>() << "\""
      << (c["inUse"].get<bool>() ? "" : " (not in use)") << ", key flags "
      << c["keyFlags"].get<int>() << "\n";
    for (const char* role : {"exchange", "signature"}) {
      const std::string field = std::string(role) + "Key";
      if (!c.contains(field)) continue;
      o << "  " << role << " key: " << c[field]["type"].get<std::string>()
        << (c[field]["local"].get<bool>() ? ", made in the chip" : ", imported") << "\n";
    }
    for (const char* role : {"exchange", "signature"}) {
      if (!c.contains(role)) continue;
      const json& cert = c[role];
      o << "  " << role << " certificate: ";
      if (cert.contains("subject")) {
        o << cert["subject"].get<std::string>() << ", valid to "
          << cert["notAfter"].get<std::string>();
      } else {
        o << cert["bytes"].get<size_t>() << " bytes, not a certificate";
      }
      o << "\n";
    }
  }
  std::cout << o.str();
}

int cmdShow(const Args& a) {
  if ((a.reader && !a.positional.empty()) || (!a.reader && a.positional.size() != 1)) {
    return usage("show needs --reader NAME or IMAGE");
  }
  std::string error;
  fs::path path;
  bool marker = false;
  if (a.reader) {
    if (!checkReader(*a.reader, error)) return failure(error);
    path = softcard::ReaderImagePath(*a.reader);
    std::error_code ec;
    marker = fs::exists(softcard::ReaderPressPath(*a.reader), ec);
  } else {
    path = a.positional[0];
  }
  softcard::TokenImage image;
  const softcard::LoadStatus status = softcard::LoadImageFile(path, image, &error);
  if (status == softcard::LoadStatus::Missing && a.reader)
    return failure("no token in reader " + *a.reader);
  if (status != softcard::LoadStatus::Ok) return failure(path.string() + ": " + error);
  json j = describe(image);
  if (a.json) {
    if (marker) j["button"]["pressed"] = true;
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    printText(j, marker);
  }
  return 0;
}

int cmdList(const Args& a) {
  if (!a.positional.empty()) return usage("list takes no arguments");
  std::vector<std::pair<std::string, bool>> readers;
  std::error_code ec;
  for (fs::directory_iterator it(plat::ReadersDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (!softcard::IsValidReaderName(name) || !it->is_directory(e2)) continue;
    readers.emplace_back(name, fs::is_regular_file(softcard::ReaderImagePath(name), e2));
  }
  std::sort(readers.begin(), readers.end());
  if (a.json) {
    json j = json::array();
    for (const auto& [name, present] : readers) j.push_back({{"reader", name}, {"token", present}});
    std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (const auto& [name, present] : readers) {
    std::cout << name << "\t" << (present ? "token" : "empty") << "\n";
  }
  return 0;
}

int cmdAddReader(const Args& a) {
  if (a.positional.size() != 1) return usage("add-reader needs NAME");
  std::string error;
  if (!checkReader(a.positional[0], error)) return failure(error);
  std::error_code ec;
  fs::create_directories(softcard::ReaderFolder(a.positional[0]), ec);
  if (ec) return failure("cannot create reader: " + ec.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    plat::cli::CommandLine line("tokenctl", kUsage);
    g_line = &line;
    QCommandLineParser& p = line.Parser();
    p.addOption({QStringLiteral("out"), QStringLiteral("create: the image to write."),
                 QStringLiteral("IMAGE")});
    p.addOption({QStringLiteral("reader"), QStringLiteral("The virtual reader (a folder name)."),
                 QStringLiteral("NAME")});
    p.addOption({QStringLiteral("settings"),
                 QStringLiteral("create: RUControl.ini with the factory seed."),
                 QStringLiteral("RUControl.ini")});
    p.addOption({QStringLiteral("json"), QStringLiteral("show, list: answer in JSON.")});
    p.addOption(
        {QStringLiteral("replace"), QStringLiteral("insert: replace a token already inserted.")});
    p.addOption({QStringLiteral("unchecked"),
                 QStringLiteral("insert: do not check that the image loads.")});
    if (auto done = line.Parse(argc, argv)) return *done;
    if (line.Positional().empty()) return usage("no command");
    const std::string command = line.Positional().front();
    if (command == "help") {
      std::cout << line.HelpText();
      return 0;
    }
    const Args args = readArgs(line);
    if (command == "create") return cmdCreate(args);
    if (command == "insert") return cmdInsert(args);
    if (command == "remove") return cmdRemove(args);
    if (command == "press") return cmdPress(args);
    if (command == "show") return cmdShow(args);
    if (command == "list") return cmdList(args);
    if (command == "add-reader") return cmdAddReader(args);
    return usage("unknown command " + command);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}
