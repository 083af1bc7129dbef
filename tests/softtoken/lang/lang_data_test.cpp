// The shipped language data: both languages parse, hold exactly the pairs the
// programs fetch, agree on format specifiers, and fit the programs' buffers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kslang/lang_table.h"

namespace {

// Folder holding the source copies of the language files, fixed at build time by the
// KSLANG_SOURCE_DIR macro; load() appends "<language>.json" to it.
const std::filesystem::path kSourceDir = KSLANG_SOURCE_DIR;
// The tests that walk this list use en_ for "0409" and zh_ for any other entry, so another
// language here would need its own table member and a change to that choice.
const char* const kLanguages[] = {"0409", "0804"};

// Longest product name (HRGetHWName fills 64 bytes) and reader name (the
// current device name holds 63 characters).
constexpr std::size_t kProductName = 63;
// Both lengths exclude the terminator; kComposites adds them to the fixed bytes a program puts
// around the joined texts.
constexpr std::size_t kReaderName = 63;

// One text the programs fetch. For it, the data tests expect a non-empty text in both languages,
// the listed specifiers in each, and a fit in the stated buffer.
struct RequiredPair {
  // Section and key are matched exactly, case and blanks included, as FindIsExactOnSectionAndKey
  // in the table tests shows.
  const char* section;
  const char* key;
  // Conversion specifiers the text itself may hold, in order. The programs put
  // every text into their own formats as a %s argument, so none of ours holds one.
  const char* specifiers;
  // Fixed buffer the text is copied into, terminator included; 0 = none.
  std::size_t buffer;
};

// Every (section, key) pair the manager and the control fetch.
const RequiredPair kRequired[] = {
    {"AboutDlg", "ABOUT_DLG_TITLE", "", 0},
    {"AboutDlg", "IDC_STATIC_APPUUID", "", 0},
    {"AboutDlg", "IDS_VERSION", "", 0},
    {"AboutDlg", "IDC_STATIC_ADDR", "", 1024},
    {"AboutDlg", "IDC_STATIC_PRTANAME", "", 256},
    {"AboutDlg", "IDC_STATIC_PRTAEMAIL", "", 256},
    {"AboutDlg", "IDC_STATIC_PRTATEL", "", 256},
    {"AboutDlg", "IDC_STATIC_URL", "", 1024},
    {"AboutDlg", "IDOK", "", 0},

    {"MainFrm", "IDS_MAINFRM_MENU_0", "", 0},
    {"MainFrm", "IDS_MAINFRM_MENU_SUB_0", "", 0},
    {"MainFrm", "IDS_OPEN", "", 200},
    {"MainFrm", "IDS_MANAGE_TOOL", "", 200},
    {"MainFrm", "ID_REFRESH_MENU", "", 0},
    {"MainFrm", "ID_EXIT_MENU", "", 0},
    {"MainFrm", "IDS_CONFIRM_EXIT", "", 0},
    {"MainFrm", "IDSTR_UIPIN_TITLE", "", 0},
    {"MainFrm", "IDS_WITHIN", "", 0},
    {"MainFrm", "IDS_INSERTED", "", 0},
    {"MainFrm", "IDS_REMOVED", "", 0},
    {"MainFrm", "MV_CLOSEIEWINDOW", "", 0},
    {"MainFrm", "IDS_PINTAG_EFFILE", "", 0},
    {"MainFrm", "IDS_CHANGEPIN_TIPS", "", 300},
    {"MainFrm", "IDS_MSGBOX_TITLE", "", 300},
    {"MainFrm", "IDS_NO_TRAY_HINT", "", 0},
    {"MainFrm", "IDS_CERT_EXPIRING", "", 0},
    {"MainFrm", "IDS_CERT_EXPIRY_DATE", "", 0},
    {"MainFrm", "IDS_CERT_EXPIRY_END", "", 0},
    {"MainFrm", "IDS_DATE_FORMAT", "", 0},
    {"MainFrm", "IDS_CERT_NAMED", "", 0},
    {"MainFrm", "IDS_TOKEN_NAMED", "", 0},
    {"MainFrm", "IDS_LIBRARY_NOT_LOADED", "", 0},
    {"MainFrm", "IDS_LIBRARY_LACKS_ENTRY", "", 0},
    {"MainFrm", "IDS_OUT_OF_MEMORY", "", 0},
    {"MainFrm", "IDS_PIN_ATTEMPT_USED", "", 0},
    {"MainFrm", "IDS_PIN_LAST_ATTEMPT", "", 0},
    {"MainFrm", "IDS_PIN_LOCKED_NOTICE", "", 0},
    {"MainFrm", "IDS_MAINFRM_MENU_FILE", "", 0},

    {"MsnWnd", "IDS_HINT", "", 0},

    {"KestrandView", "IDS_SEL_ONE", "", 2048},
    {"KestrandView", "IDS_SAFE_DEV", "", 2048},
    {"KestrandView", "IDS_BUTTON_DEV_REFRESH", "", 0},
    {"KestrandView", "IDS_TABTITLE_DEVINFO", "", 0},
    {"KestrandView", "IDS_TABTITLE_PIN", "", 0},
    {"KestrandView", "IDS_TABTITLE_CERTMGR", "", 0},
    {"KestrandView", "IDS_TABTITLE_WEBSET", "", 0},
    {"KestrandView", "IDS_CONTACT_FIRST", "", 128},
    {"KestrandView", "IDS_OTHER_APP", "", 128},
    {"KestrandView", "IDS_REFRESH", "", 128},
    {"KestrandView", "IDS_RETRY_DEV", "", 2048},
    {"KestrandView", "KESTRAND_VERIFYPIN_ERR", "", 0},
    {"KestrandView", "IDS_NO_TOKEN", "", 0},
    {"KestrandView", "IDS_ATTEMPT_SPENT", "", 0},

    {"CertManagePage", "IDC_VIEW_CERT", "", 0},
    {"CertManagePage", "IDS_CERT_TREE", "", 0},
    {"CertManagePage", "IDS_DESCRIPTION", "", 0},
    {"CertManagePage", "IDS_MEMORY_NOT_ENOUGH", "", 0},
    {"CertManagePage", "IDS_CREATE_TMPFILE_FAIL", "", 0},
    {"CertManagePage", "IDS_KEYEXCHANGE_CERT", "", 0},
    {"CertManagePage", "IDS_SIGNATURE_CERT", "", 0},
    {"CertManagePage", "IDS_CERT", "", 0},
    {"CertManagePage", "IDS_CONTAINER", "", 0},
    {"CertManagePage", "IDS_RIGHT_PARENTHESIS", "", 0},
    {"CertManagePage", "IDS_ISSUE_TO", "", 0},
    {"CertManagePage", "IDS_ISSUER", "", 0},
    {"CertManagePage", "IDS_VALIDITY", "", 0},
    {"CertManagePage", "IDS_TO", "", 0},
    {"CertManagePage", "IDS_STATE_VALID", "", 0},
    {"CertManagePage", "IDS_STATE_EXPIRES_SOON", "", 0},
    {"CertManagePage", "IDS_STATE_EXPIRED", "", 0},
    {"CertManagePage", "IDS_STATE_NOT_YET_VALID", "", 0},
    {"CertViewerDlg", "CAPTION", "", 0},
    {"CertViewerDlg", "IDS_ISSUE_TO", "", 0},
    {"CertViewerDlg", "IDS_ISSUER", "", 0},
    {"CertViewerDlg", "IDS_VALID_FROM", "", 0},
    {"CertViewerDlg", "IDS_TO", "", 0},
    {"CertViewerDlg", "IDS_FIELD", "", 0},
    {"CertViewerDlg", "IDS_VALUE", "", 0},
    {"CertViewerDlg", "IDS_FIELD_LIST", "", 0},
    {"CertViewerDlg", "IDS_FIELD_VALUE", "", 0},
    {"CertViewerDlg", "IDS_VERSION", "", 0},
    {"CertViewerDlg", "IDS_SERIAL", "", 0},
    {"CertViewerDlg", "IDS_SIGNATURE_ALG", "", 0},
    {"CertViewerDlg", "IDS_ISSUER_DN", "", 0},
    {"CertViewerDlg", "IDS_NOT_BEFORE", "", 0},
    {"CertViewerDlg", "IDS_NOT_AFTER", "", 0},
    {"CertViewerDlg", "IDS_SUBJECT_DN", "", 0},
    {"CertViewerDlg", "IDS_PUBLIC_KEY", "", 0},
    {"CertViewerDlg", "IDS_BITS", "", 0},
    {"CertViewerDlg", "IDS_KEY_USAGE", "", 0},
    {"CertViewerDlg", "IDS_BASIC_CONSTRAINTS", "", 0},
    {"CertViewerDlg", "IDS_THUMBPRINT_SHA1", "", 0},
    {"CertViewerDlg", "IDS_THUMBPRINT_SHA256", "", 0},
    {"CertViewerDlg", "IDS_NOT_READABLE", "", 0},
    {"CertViewerDlg", "IDOK", "", 0},
    {"CertViewerDlg", "IDS_KU_DIGITAL_SIGNATURE", "", 0},
    {"CertViewerDlg", "IDS_KU_NON_REPUDIATION", "", 0},
    {"CertViewerDlg", "IDS_KU_KEY_ENCIPHERMENT", "", 0},
    {"CertViewerDlg", "IDS_KU_DATA_ENCIPHERMENT", "", 0},
    {"CertViewerDlg", "IDS_KU_KEY_AGREEMENT", "", 0},
    {"CertViewerDlg", "IDS_KU_KEY_CERT_SIGN", "", 0},
    {"CertViewerDlg", "IDS_KU_CRL_SIGN", "", 0},
    {"CertViewerDlg", "IDS_KU_ENCIPHER_ONLY", "", 0},
    {"CertViewerDlg", "IDS_KU_DECIPHER_ONLY", "", 0},
    {"CertViewerDlg", "IDS_BC_CA", "", 0},
    {"CertViewerDlg", "IDS_BC_END_ENTITY", "", 0},
    {"CertViewerDlg", "IDS_BC_PATH_LENGTH", "", 0},
    {"CertViewerDlg", "IDS_EXPORT", "", 0},
    {"CertViewerDlg", "IDS_EXPORT_TITLE", "", 0},
    {"CertViewerDlg", "IDS_EXPORT_DER", "", 0},
    {"CertViewerDlg", "IDS_EXPORT_PEM", "", 0},
    {"CertViewerDlg", "IDS_EXPORT_FAILED", "", 0},

    {"ChangePINPage", "IDS_OLD_USER_PIN", "", 0},
    {"ChangePINPage", "IDS_NEW_USER_PIN", "", 0},
    {"ChangePINPage", "IDS_CONFIRM_NEW_USER_PIN", "", 0},
    {"ChangePINPage", "IDS_TIPS_GRANGER", "", 0},
    {"ChangePINPage", "IDS_HIDE", "", 0},
    {"ChangePINPage", "IDC_BUTTON_CHANGE_PIN", "", 0},
    {"ChangePINPage", "IDS_CHANGE_USER_PIN", "", 0},
    {"ChangePINPage", "MV_NUMFORMSKBM", "", 0},
    {"ChangePINPage", "MV_FULLFORMSKBM", "", 0},
    {"ChangePINPage", "MV_ERROR_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_OLDPIN_LOW_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_OLDPIN_MID_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_OLDPIN_HIGH_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_NEWPIN_LOW_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_NEWPIN_MID_PWSGRADE", "", 0},
    {"ChangePINPage", "MV_NEWPIN_HIGH_PWSGRADE", "", 0},
    {"ChangePINPage", "IDS_NEW_PIN_NOT_EQUAL", "", 0},
    {"ChangePINPage", "IDS_CHANGE_USER_PIN_SUCCESS", "", 0},
    {"ChangePINPage", "IDS_USER_PIN_ERR", "", 0},
    {"ChangePINPage", "IDS_RETRYNUM", "", 0},
    {"ChangePINPage", "IDS_RETRYNUMPROMPTING", "", 0},
    {"ChangePINPage", "IDS_USER_PIN_LOCKED", "", 0},
    {"ChangePINPage", "IDS_TO_CONTACTOR", "", 0},
    {"ChangePINPage", "IDS_CHANGE_USER_PIN_FAIL", "", 0},
    {"ChangePINPage", "IDS_ATTEMPTS_LEFT", "", 0},
    {"ChangePINPage", "IDS_LAST_ATTEMPT_CONFIRM", "", 0},
    {"ChangePINPage", "IDS_TIPS_NUMERIC", "", 0},

    {"DeviceInfoPage", "IDC_STATIC_DEV_FORMAT_OR_USERNAME", "", 0},
    {"DeviceInfoPage", "IDC_TYPE_STATIC", "", 0},
    {"DeviceInfoPage", "IDC_TOTAL_STATIC", "", 0},
    {"DeviceInfoPage", "IDC_STATIC_FREE_SIZE", "", 0},
    {"DeviceInfoPage", "IDC_STATIC_DEV_SERIAL_NUM", "", 0},
    {"DeviceInfoPage", "IDS_CHANGE_LABEL", "", 0},
    {"DeviceInfoPage", "IDS_HIDE", "", 0},
    {"DeviceInfoPage", "IDS_MVCHANGENAME", "", 0},
    {"DeviceInfoPage", "IDC_STATIC_KEY_SERIAL", "", 0},
    {"DeviceInfoPage", "IDS_BYTE", "", 0},
    {"DeviceInfoPage", "IDS_OSTREL1000_TYPE", "", 0},
    {"DeviceInfoPage", "IDS_OSTREL2000_TYPE", "", 0},
    {"DeviceInfoPage", "IDS_OSTREL3000_TYPE", "", 0},
    {"DeviceInfoPage", "IDS_UNKNOW_TYPE", "", 0},
    {"DeviceInfoPage", "IDS_REVISE", "", 0},
    {"DeviceInfoPage", "IDS_NAME", "", 0},
    {"DeviceInfoPage", "IDS_SUCCESS", "", 0},
    {"DeviceInfoPage", "IDS_FAIL", "", 0},
    {"DeviceInfoPage", "IDS_USER_PIN_ERR", "", 0},
    {"DeviceInfoPage", "IDS_RETRYNUM", "", 0},
    {"DeviceInfoPage", "IDS_TO_CONTACTOR", "", 0},

    {"ChangeLabelDlg", "IDC_STATIC_PIN", "", 0},
    {"ChangeLabelDlg", "IDC_STATIC_LABEL", "", 0},
    {"ChangeLabelDlg", "IDS_TIPS_GRANGER", "", 0},
    {"ChangeLabelDlg", "IDOK", "", 0},
    {"ChangeLabelDlg", "IDCANCEL", "", 0},
    {"ChangeLabelDlg", "IDS_REVISE", "", 0},
    {"ChangeLabelDlg", "IDS_NAME", "", 0},

    {"WebSetPage", "IDC_STATIC_GRP_SET", "", 0},
    {"WebSetPage", "IDS_URL_EDIT", "", 0},
    {"WebSetPage", "IDC_ADD_BTN", "", 0},
    {"WebSetPage", "IDC_DELURL_BTN", "", 0},
    {"WebSetPage", "IDC_URL_CHECK", "", 0},
    {"WebSetPage", "IDC_SET_BTN", "", 0},
    {"WebSetPage", "IDC_STATIC_NOTE", "", 0},
    {"WebSetPage", "IDS_HIDE", "", 0},
    {"WebSetPage", "WEBSET_URL_NULL", "", 0},
    {"WebSetPage", "SET_SUCCESS", "", 0},
    {"WebSetPage", "SET_FAILED", "", 0},
    {"WebSetPage", "WEBSET_URL_NOT_HTTPS", "", 0},

    {"PRESS_BUTTON_GIF_DLG", "IDSTR_TITLE", "", 0},

    {"InitConfirm", "IDS_CONFIRM_INIT", "", 0},
    {"InitConfirm", "IDS_CONFIRM_INIT_DETAIL", "", 0},
    {"InitConfirm", "IDS_CONFIRM_INIT_CAPTION", "", 0},
    // The control's dialogs, in the page's or the holder's language.
    {"ShowkeyDlg", "CAPTION", "", 0},
    {"ShowkeyDlg", "IDS_COL_LABEL", "", 0},
    {"ShowkeyDlg", "IDS_COL_NAME", "", 0},
    {"ShowkeyDlg", "IDS_COL_SERIAL", "", 0},
    {"ShowkeyDlg", "IDOK", "", 0},
    {"ShowkeyDlg", "IDCANCEL", "", 0},
    {"ShowkeyDlg", "IDS_NOTICE_CAPTION", "", 0},
    {"CertPickerDlg", "CAPTION", "", 0},
    {"CertPickerDlg", "IDS_PROMPT", "", 0},
    {"CertPickerDlg", "IDS_ISSUED_TO", "", 0},
    {"CertPickerDlg", "IDS_ISSUER", "", 0},
    {"CertPickerDlg", "IDS_EXPIRES", "", 0},
    {"CertPickerDlg", "IDOK", "", 0},
    {"CertPickerDlg", "IDCANCEL", "", 0},
    {"VerifyPinDlg", "CAPTION", "", 0},
    {"VerifyPinDlg", "IDC_STATIC_PROMPT", "", 0},
    {"VerifyPinDlg", "IDOK", "", 0},
    {"VerifyPinDlg", "IDCANCEL", "", 0},
    {"WebPinDlg", "CAPTION_LOGIN", "", 0},
    {"WebPinDlg", "CAPTION_SIGN", "", 0},
    {"WebPinDlg", "IDS_LOGIN_TEXT", "", 0},
    {"WebPinDlg", "IDS_SIGN_TEXT", "", 0},
    {"WebPinDlg", "IDS_CERT", "", 0},
    {"WebPinDlg", "IDS_HASH", "", 0},
    {"WebPinDlg", "IDS_RETRIES", "", 0},
    {"WebPinDlg", "IDS_PIN", "", 0},
    {"WebPinDlg", "IDOK", "", 0},
    {"WebPinDlg", "IDCANCEL", "", 0},

    {"SoftKeyboard", "IDS_SC_RESTORE", "", 0},
    {"SoftKeyboard", "IDS_SC_MOVE", "", 0},
    {"SoftKeyboard", "IDS_SC_MINIMIZE", "", 0},
    {"SoftKeyboard", "IDS_SC_CLOSE", "", 0},
    {"SoftKeyboard", "IDS_KEY_SPACE", "", 0},
    {"SoftKeyboard", "IDS_KEY_DOWN", "", 0},
};

// Texts that are identifiers or numbers rather than words: the same in every language.
const std::pair<const char*, const char*> kSameInEveryLanguage[] = {
    {"AboutDlg", "IDC_STATIC_APPUUID"},
    {"DeviceInfoPage", "IDS_MVCHANGENAME"},
};

// Texts the programs join with other values into one fixed buffer: the
// parts, the bytes the program adds (blanks, names at their longest) and the buffer.
struct Composite {
  // Label printed with a failing check, naming the joined text.
  const char* what;
  // A single section holds every key of one composite.
  const char* section;
  // Keys whose texts are summed; a key missing from the table counts as 0 bytes.
  std::vector<const char*> keys;
  // Bytes the program adds beside the texts, with the terminator excluded.
  std::size_t added;
  // Size of the destination with the terminator included, so the sum must stay strictly below it.
  std::size_t buffer;
};
// Worked limits, in bytes rather than characters. For the group box, 63 + 2 = 65 bytes are added,
// so IDS_SEL_ONE and IDS_SAFE_DEV together may take at most 62 (65 + 62 = 127 < 128). The exit
// question adds 64 bytes, leaving at most 191 for its text. The insertion notice adds 63 + 63 + 3
// = 129 bytes, leaving 126 for its two texts (129 + 126 = 255 < 256).
const Composite kComposites[] = {
    {"device group box", "KestrandView", {"IDS_SEL_ONE", "IDS_SAFE_DEV"}, kProductName + 2, 128},
    {"exit question", "MainFrm", {"IDS_CONFIRM_EXIT"}, kProductName + 1, 256},
    {"insertion notice",
     "MainFrm",
     {"IDS_WITHIN", "IDS_INSERTED"},
     kReaderName + kProductName + 3,
     256},
};

// Reads <dir>/<language>.json. A failure records a non-fatal test failure with the reader's
// message and returns an empty default table, so the later checks still run and report missing
// pairs instead of stopping.
kslang::LangTable load(const std::filesystem::path& dir, const char* language) {
  std::string error;
  auto table = kslang::LangTable::LoadFile(dir / (std::string(language) + ".json"), &error);
  EXPECT_TRUE(table) << language << ": " << error;
  return table ? std::move(*table) : kslang::LangTable{};
}

// Flattens a table into its (section, key) pairs so that tables and the required list compare as
// sets. Texts are ignored, and a section with no keys adds nothing.
std::set<std::pair<std::string, std::string>> pairsOf(const kslang::LangTable& table) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& [section, keys] : table.AllSections())
    for (const auto& entry : keys) pairs.emplace(section, entry.first);
  return pairs;
}

// The printf conversion specifiers of a text, each reduced to '%' and its
// conversion letter ("%%" kept as is), in order.
std::string specifiersOf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // j skips flags, width, precision, '*' and length characters, so "%-5.2lu" stops j on 'u' and
    // yields "%u".
    std::size_t j = i + 1;
    while (j < text.size() && std::strchr("-+ #0123456789.*hlLqjzt", text[j]) != nullptr) ++j;
    out += '%';
    // A '%' that ends the text has no conversion letter, so only "%" is added.
    if (j < text.size()) out += text[j];
    // i lands on the conversion letter and the loop's ++i steps past it. For "%%", j stops on the
    // second '%', which is added and then skipped, so it never starts a new specifier.
    i = j;
  }
  return out;
}

// Trace of the second case: "%s", then "%d", then "%%" kept whole, then "%-5.2lu" reduced to "%u",
// then the lone final "%" as "%".
TEST(LangData, SpecifierScanner) {
  EXPECT_EQ(specifiersOf("plain"), "");
  EXPECT_EQ(specifiersOf("%s of %d, 100%% and %-5.2lu %"), "%s%d%%%u%");
}

// Every test gets both tables freshly loaded through load(), so a file that fails to parse shows
// up as a failure in each fixture test.
class LangDataTest : public ::testing::Test {
 protected:
  // en_ is always the 0409 table and zh_ the 0804 table.
  kslang::LangTable en_ = load(kSourceDir, "0409");
  kslang::LangTable zh_ = load(kSourceDir, "0804");
};

TEST_F(LangDataTest, BothLanguagesHoldExactlyTheSamePairs) {
  // Two tables that both failed to load would compare equal below, so the emptiness check keeps
  // that case from passing.
  EXPECT_FALSE(en_.Empty());
  EXPECT_EQ(pairsOf(en_), pairsOf(zh_));
}

// The list is first made into a set, which fails on any pair written twice. Then each table must
// hold every listed pair and nothing else, so a text left in the data without a caller fails here,
// as does a caller's key missing from one language.
TEST_F(LangDataTest, HoldsEveryPairTheProgramsFetchAndNoOther) {
  std::set<std::pair<std::string, std::string>> required;
  for (const auto& r : kRequired) {
    EXPECT_TRUE(required.emplace(r.section, r.key).second)
        << "listed twice: " << r.section << "/" << r.key;
  }
  for (const auto* table : {&en_, &zh_}) {
    const auto present = pairsOf(*table);
    for (const auto& r : required)
      EXPECT_TRUE(present.count(r)) << "missing " << r.first << "/" << r.second;
    for (const auto& p : present)
      EXPECT_TRUE(required.count(p)) << "not used by any program: " << p.first << "/" << p.second;
  }
}

// In kRequired, a buffer of 0 means only non-emptiness is checked. Otherwise size() < buffer
// leaves a byte for the terminator: a 199-byte IDS_OPEN fits its 200-byte buffer, while 200 bytes
// do not. Sizes are byte counts of the stored text.
TEST_F(LangDataTest, NoEmptyTextAndFixedBuffersAreNeverOverrun) {
  for (const char* language : kLanguages) {
    const auto& table = std::string_view(language) == "0409" ? en_ : zh_;
    for (const auto& r : kRequired) {
      const auto text = table.Find(r.section, r.key);
      if (!text) continue;  // reported by the presence test
      EXPECT_FALSE(text->empty()) << language << " " << r.section << "/" << r.key;
      if (r.buffer != 0) {
        EXPECT_LT(text->size(), r.buffer) << language << " " << r.section << "/" << r.key;
      }
    }
    for (const auto& c : kComposites) {
      std::size_t bytes = c.added;
      // value_or("") makes a missing key count as zero bytes; the presence test reports it
      // separately.
      for (const char* key : c.keys) bytes += table.Find(c.section, key).value_or("").size();
      EXPECT_LT(bytes, c.buffer) << language << " " << c.what;
    }
  }
}

// Pairs absent from either table are skipped here. Every listed specifier string is empty, so any
// '%' in a text fails; a translation reading "100%" gives "%", for example.
TEST_F(LangDataTest, FormatSpecifiersMatchTheCallersInBothLanguages) {
  for (const auto& r : kRequired) {
    const auto en = en_.Find(r.section, r.key);
    const auto zh = zh_.Find(r.section, r.key);
    if (!en || !zh) continue;
    EXPECT_EQ(specifiersOf(*en), specifiersOf(*zh)) << r.section << "/" << r.key;
    EXPECT_EQ(specifiersOf(*en), r.specifiers) << "0409 " << r.section << "/" << r.key;
    EXPECT_EQ(specifiersOf(*zh), r.specifiers) << "0804 " << r.section << "/" << r.key;
  }
}

TEST_F(LangDataTest, IdentifiersAreSharedAndWellFormed) {
  for (const auto& [section, key] : kSameInEveryLanguage) {
    // The optional results are compared whole, so the text must match and must be present in both
    // or absent in both.
    EXPECT_EQ(en_.Find(section, key), zh_.Find(section, key)) << section << "/" << key;
  }
  // The single-instance lock is named after this text, so it must be a plain
  // GUID that is also a safe file name.
  const std::regex guid(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  // A missing text becomes the empty string, which the pattern rejects.
  const std::string uuid(en_.Find("AboutDlg", "IDC_STATIC_APPUUID").value_or(""));
  // regex_match needs the whole text to match, so lowercase hex digits, blanks or missing braces
  // all fail.
  EXPECT_TRUE(std::regex_match(uuid, guid)) << uuid;
  // The rename button is shown only for a decimal text that is not 0.
  const std::string change(en_.Find("DeviceInfoPage", "IDS_MVCHANGENAME").value_or(""));
  // ASSERT ends the test here, so change[0] is never read from an empty string.
  ASSERT_FALSE(change.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(change[0])));
  // The digit check above guarantees std::stoi starts on a digit; "0" then fails here and "7"
  // passes.
  EXPECT_NE(std::stoi(change), 0);
}

// Compares the copies that LoadLanguage reads under KSLANG_MODULE_DIR with the source tables
// section by section, texts included. Editing the data without rebuilding leaves a stale copy that
// fails here.
TEST_F(LangDataTest, TheBuildPlacesTheDataBesideTheModules) {
  for (const char* language : kLanguages) {
    std::string error;
    const auto copied = kslang::LoadLanguage(KSLANG_MODULE_DIR, language, &error);
    EXPECT_FALSE(copied.Empty()) << language << ": " << error;
    const auto& source = std::string_view(language) == "0409" ? en_ : zh_;
    EXPECT_TRUE(copied.AllSections() == source.AllSections())
        << language << ": rebuild to refresh the copy";
  }
}

}  // namespace
