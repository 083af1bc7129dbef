/*
 * Maps language ids to Qt locale names and keeps at most one Qt base translator installed on the
 * running application, swapping it whenever the language changes.
 */
#include "platform/qt/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace plat {

QString QtLocaleNameOfLangId(uint16_t langId) {
  // The languages our language data carries; Qt ships Hong Kong's texts as
  // the traditional ones of Taiwan.
  switch (langId) {
    case 0x0804:
      return QStringLiteral("zh_CN");
    case 0x0404:
    case 0x0C04:
      return QStringLiteral("zh_TW");
    default:
      return {};
  }
}

bool InstallQtTranslations(uint16_t langId) {
  static QPointer<QTranslator> installed;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // The old translator is removed even when the new language has none, so switching to English
  // brings back Qt's own texts; the QPointer is null if the application already destroyed it.
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed.data();
  }
  const QString name = QtLocaleNameOfLangId(langId);
  if (name.isEmpty()) return false;
  auto* translator = new QTranslator(app);
  if (!translator->load(QLocale(name), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

}  // namespace plat
