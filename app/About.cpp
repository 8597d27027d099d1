#include "About.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QUrl>
#include <algorithm>

#include "Resources.h"

#ifndef SONAREL_HOMEPAGE
#error "SONAREL_HOMEPAGE names the product web page"
#endif
#ifndef SONAREL_VERSION
#error "SONAREL_VERSION is the project's version"
#endif

namespace sonarel {

TAboutBox* AboutBox = nullptr;

QString TAboutBox::HomePage() { return QStringLiteral(SONAREL_HOMEPAGE); }

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  InitResources();
  setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(329, 257);
  // The build's own version, so the box never shows a stale one.
  Version->setText(tr("Version %1").arg(QStringLiteral(SONAREL_VERSION)));
  Version->adjustSize();

  // The address shown in two parts: the scheme with its colon, and the rest
  // behind the two slashes. The scheme's label fits its text; the rest
  // moves along if the scheme needs more room than designed.
  const QString page = HomePage();
  const qsizetype colon = page.indexOf(u':');
  QString rest = page.mid(colon + 1);
  if (rest.startsWith(QLatin1String("//"))) rest.remove(0, 2);
  Label3->setText(page.left(colon + 1));
  Label2->setText(rest);
  Label3->adjustSize();
  const int gap = Label2->x() - (Label3->x() + Label3->width());
  if (gap < 3) Label2->setGeometry(Label2->geometry().adjusted(3 - gap, 0, 0, 0));
  // A long address wraps onto further lines rather than being cut off.
  Label2->resize(Label2->width(),
                 std::max(Label2->height(), Label2->heightForWidth(Label2->width())));

  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(Label2, &TClickLabel::Click, this, &TAboutBox::Label2Click);
  AboutBox = this;
}

TAboutBox::~TAboutBox() {
  if (AboutBox == this) AboutBox = nullptr;
}

void TAboutBox::Label2Click() {
  // Whether a browser took it is not examined; the box stays open.
  QDesktopServices::openUrl(QUrl(HomePage()));
}

void TAboutBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    OKButton->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace sonarel
