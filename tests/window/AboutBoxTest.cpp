// The About box: shown modally by bAbout, the link split in two, opened
// once per click without closing the box, and Enter, Esc and OK closing it.
#include <QDesktopServices>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Stands in for the browser. QDesktopServices calls its handler as a slot looked up by name, hence
// the Q_OBJECT and the .moc include at the end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Keeps duplicates in call order, so it shows how often a page was opened as well as which one.
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

using AboutBoxTest = WindowTest;

// Shows the box with bAbout and runs check inside its modal loop.
void ShowAbout(TfrmMain& w, const std::function<void(TAboutBox&)>& check) {
  bool ran = false;
  // Queued before the click, because click() returns only once the modal loop has ended. So check
  // has to close the box itself, or the test hangs here.
  Post(AboutBox, [&] {
    ran = true;
    check(*AboutBox);
  });
  w.bAbout->click();
  // Without this, a check that never ran would pass unnoticed with all its expectations.
  EXPECT_TRUE(ran);
  EXPECT_FALSE(AboutBox->isVisible());
}

TEST_F(AboutBoxTest, ShowsNameVersionIconAndTheLinkInTwoParts) {
  Open();
  ShowAbout(*frm, [](TAboutBox& box) {
    EXPECT_TRUE(box.isVisible());
    EXPECT_TRUE(box.isModal());
    EXPECT_EQ(box.windowTitle(), "About");
    EXPECT_EQ(box.ProductName->text(), "Sonarel");
    EXPECT_EQ(box.Version->text(), "Version " SONAREL_VERSION);  // the project's, from CMake
    EXPECT_EQ(box.ProgramIcon->pixmap().size(), QSize(32, 32));
    const QUrl page(TAboutBox::HomePage());
    EXPECT_EQ(box.Label3->text(), page.scheme() + ":");
    EXPECT_EQ(box.Label3->text() + "//" + box.Label2->text(), TAboutBox::HomePage());
    EXPECT_TRUE(page.host().endsWith(".example"));
    EXPECT_LE(box.Label3->x() + box.Label3->width(), box.Label2->x());  // side by side
    EXPECT_EQ(box.Label2->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(box.ProductName->cursor().shape(), Qt::ArrowCursor);
    box.OKButton->click();
  });
}

TEST_F(AboutBoxTest, EachClickOnTheLinkOpensThePageOnceAndTheBoxStays) {
  Open();
  UrlRecorder browser;
  const QString scheme = QUrl(TAboutBox::HomePage()).scheme();
  QDesktopServices::setUrlHandler(scheme, &browser, "open");
  ShowAbout(*frm, [&](TAboutBox& box) {
    QTest::mouseClick(box.Label2, Qt::LeftButton);
    QTest::mouseClick(box.Label2, Qt::LeftButton);
    // A click beside the link must add nothing: three clicks, two entries.
    QTest::mouseClick(box.Version, Qt::LeftButton);
    EXPECT_EQ(browser.opened,
              (QList<QUrl>{QUrl(TAboutBox::HomePage()), QUrl(TAboutBox::HomePage())}));
    EXPECT_TRUE(box.isVisible());
    box.OKButton->click();
  });
  // The registration is process-wide and would otherwise outlast this test.
  QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(AboutBoxTest, EnterEscAndOkCloseTheBoxEachTime) {
  Open();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key);
    ShowAbout(*frm, [key](TAboutBox& box) {
      QTest::keyClick(&box, key);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !box.isVisible(); }, 2000));
      // A plain QDialog answers Esc with Rejected, so this tells the box's own handling from the
      // default.
      EXPECT_EQ(box.result(), QDialog::Accepted);
    });
  }
  // ShowAbout itself checks that the box is hidden afterwards.
  ShowAbout(*frm, [](TAboutBox& box) { box.OKButton->click(); });
}

}  // namespace

#include "AboutBoxTest.moc"
