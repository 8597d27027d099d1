// The main window through its controls: the source list, the threshold
// coupling, Esc and the accelerators, the control group, and captions that
// show whole at the designed sizes.
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <filesystem>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <set>

#include "WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

QStringList Entries(const TfrmMain& w) {
  QStringList texts;
  for (int i = 0; i < w.lbList->count(); ++i) texts << w.lbList->item(i)->text();
  return texts;
}

void Type(TSpinEdit* spin, const QString& text) {
  auto* edit = spin->findChild<QLineEdit*>();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

using MainWindow = WindowTest;

TEST_F(MainWindow, AddAppendsInTheDialogsOrderAndSelectsTheFirstEntry) {
  Open();
  for (const char* d : {"rec", "other"}) QDir().mkpath(Q(scratch.File(d)));
  const QString a = Q(scratch.File("rec/a.wav")), b = Q(scratch.File("rec/b.WAV")),
                c = Q(scratch.File("rec/c.wav")), d = Q(scratch.File("other/d.wav"));
  QFileDialog::FileMode mode{};
  QStringList filters;
  QString suffix, selectedFilter;
  bool native = true;
  TOpenDialog::TAnswer answer = TOpenDialog::Answer;
  TOpenDialog::Answer = [&](QFileDialog& dialog) {
    mode = dialog.fileMode();
    filters = dialog.nameFilters();
    selectedFilter = dialog.selectedNameFilter();
    suffix = dialog.defaultSuffix();
    native = !dialog.testOption(QFileDialog::DontUseNativeDialog);
    return answer(dialog);
  };

  Add({c, a, b});
  EXPECT_EQ(Entries(*frm), (QStringList{c, a, b}));
  EXPECT_EQ(frm->lbList->currentRow(), 0);
  EXPECT_EQ(mode, QFileDialog::ExistingFiles);
  EXPECT_EQ(filters, (QStringList{"Wav files (*.wav)", "FLAC files (*.flac)",
                                  "WAV and FLAC files (*.wav *.flac)", "All files (*)"}));
  EXPECT_EQ(selectedFilter, "Wav files (*.wav)");
  EXPECT_EQ(suffix, "wav");
  EXPECT_FALSE(native);

  frm->lbList->setCurrentRow(2);
  Add({a, d});  // a second time, and from another directory
  EXPECT_EQ(Entries(*frm), (QStringList{c, a, b, a, d}));
  EXPECT_EQ(frm->lbList->currentRow(), 0);
  EXPECT_EQ(dialogStartDirs.value(1), Q(scratch.File("rec")));  // where the last Add chose

  frm->lbList->setCurrentRow(3);
  dialogAnswers.push_back({});  // Cancel changes nothing, the start directory neither
  frm->bOpen->click();
  EXPECT_EQ(Entries(*frm), (QStringList{c, a, b, a, d}));
  EXPECT_EQ(frm->lbList->currentRow(), 3);
  EXPECT_EQ(frm->OpenDialog1.InitialDir, Q(scratch.File("rec")));
}

TEST_F(MainWindow, RemoveDeletesTheSelectedEntryAndSelectsTheFirst) {
  Open();
  frm->bRemove->click();  // an empty list: nothing happens
  EXPECT_EQ(frm->lbList->count(), 0);
  Add({"/r/0.wav", "/r/1.wav", "/r/2.wav", "/r/3.wav", "/r/4.wav"});
  frm->lbList->setCurrentRow(4);
  frm->bRemove->click();
  EXPECT_EQ(Entries(*frm), (QStringList{"/r/0.wav", "/r/1.wav", "/r/2.wav", "/r/3.wav"}));
  EXPECT_EQ(frm->lbList->currentRow(), 0);
  frm->bRemoveAll->click();
  EXPECT_EQ(frm->lbList->count(), 0);
  Add({"/r/only.wav"});
  frm->bRemove->click();
  EXPECT_EQ(frm->lbList->count(), 0);
  EXPECT_EQ(frm->lbList->currentRow(), -1);
  EXPECT_TRUE(frm->lbList->selectedItems().isEmpty());
}

TEST_F(MainWindow, EachSliderIsASecondViewOfItsNumber) {
  Open();
  frm->show();
  Type(frm->SpinEdit1, "40000");
  EXPECT_EQ(frm->TrackBar1->position(), 32767);
  EXPECT_EQ(frm->SpinEdit1->value(), 40000);
  QTest::keyClick(frm->TrackBar1, Qt::Key_Left);  // the user moves the slider
  EXPECT_EQ(frm->SpinEdit1->text(), "31767");

  Type(frm->SpinEdit2, "-5");
  EXPECT_EQ(frm->TrackBar2->position(), 0);
  EXPECT_EQ(frm->SpinEdit2->value(), -5);
  frm->TrackBar2->setSliderPosition(12345);  // what dragging it there does
  EXPECT_EQ(frm->SpinEdit2->text(), "12345");

  Type(frm->SpinEdit1, "");
  EXPECT_EQ(frm->SpinEdit1->value(), 0);
  EXPECT_EQ(frm->TrackBar1->position(), 0);

  // Declick's strength: 1 to 100 in the field and on the slider alike.
  auto* strength = frm->SpinEdit3->findChild<QLineEdit*>();
  strength->selectAll();
  QTest::keyClicks(strength, "75");
  EXPECT_EQ(frm->TrackBar3->position(), 75);
  QTest::keyClick(frm->TrackBar3, Qt::Key_Right);
  EXPECT_EQ(frm->SpinEdit3->value(), 76);
  QTest::keyClick(frm->TrackBar3, Qt::Key_PageDown);
  EXPECT_EQ(frm->SpinEdit3->value(), 66);
  strength->selectAll();
  QTest::keyClicks(strength, "150");  // the 0 is refused
  EXPECT_EQ(frm->SpinEdit3->value(), 15);
  EXPECT_EQ(frm->TrackBar3->position(), 15);
  frm->TrackBar3->setSliderPosition(100);
  EXPECT_EQ(frm->SpinEdit3->text(), "100");
  EXPECT_EQ(frm->TrackBar3->minimum(), 1);
  EXPECT_EQ(frm->TrackBar3->maximum(), 100);
}

// The third row is laid out like the two above it, comes next in the Tab
// order after the smart row's controls, and Alt+D switches it.
TEST_F(MainWindow, TheDeclickRowFollowsTheSmartRow) {
  Open();
  frm->show();
  frm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
  const std::pair<QWidget*, QWidget*> rows[] = {
      {frm->chbT2, frm->chbT3}, {frm->SpinEdit2, frm->SpinEdit3}, {frm->TrackBar2, frm->TrackBar3}};
  for (auto [smart, declick] : rows) {
    EXPECT_EQ(declick->geometry(), smart->geometry().translated(0, 40)) << S(declick->objectName());
  }
  EXPECT_EQ(frm->chbT3->text(), "&Declick:");
  EXPECT_EQ(frm->TrackBar4->geometry(), frm->TrackBar3->geometry().translated(0, 40));

  std::vector<QWidget*> order;
  frm->chbT2->setFocus();
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(order, (std::vector<QWidget*>{frm->chbT3, frm->SpinEdit3, frm->TrackBar3, frm->chbT4}));

  ASSERT_FALSE(frm->chbT3->isChecked());
  QTest::keyClick(frm.get(), Qt::Key_D, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return frm->chbT3->isChecked(); }, 2000));
  EXPECT_EQ(QApplication::focusWidget(), frm->chbT3);
}

// The crackle row lies under Declick's like it, the progress bar and the
// buttons below it; Tab goes on from it to About, Alt+K switches it, and
// its field and slider follow each other within 1 to 100.
TEST_F(MainWindow, TheCrackleRowFollowsTheDeclickRow) {
  Open();
  frm->show();
  frm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
  const std::pair<QWidget*, QWidget*> rows[] = {
      {frm->chbT3, frm->chbT4}, {frm->SpinEdit3, frm->SpinEdit4}, {frm->TrackBar3, frm->TrackBar4}};
  for (auto [declick, crackle] : rows)
    EXPECT_EQ(crackle->geometry(), declick->geometry().translated(0, 40))
        << S(crackle->objectName());
  EXPECT_EQ(frm->chbT4->text(), "Crac&kle:");
  EXPECT_EQ(frm->ProgressBar1->geometry().top(), frm->TrackBar4->geometry().bottom() + 1 + 23);
  EXPECT_EQ(frm->bStart->geometry().top(), frm->ProgressBar1->geometry().bottom() + 1 + 15);
  EXPECT_LE(frm->bStart->geometry().bottom(), frm->height() - 15);

  std::vector<QWidget*> order;
  frm->TrackBar3->setFocus();
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(order,
            (std::vector<QWidget*>{frm->chbT4, frm->SpinEdit4, frm->TrackBar4, frm->bAbout}));

  ASSERT_FALSE(frm->chbT4->isChecked());
  QTest::keyClick(frm.get(), Qt::Key_K, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return frm->chbT4->isChecked(); }, 2000));
  EXPECT_FALSE(frm->chbT3->isChecked());
  EXPECT_EQ(frm->SpinEdit4->value(), kDecrackleDefaultStrength);
  EXPECT_EQ(frm->TrackBar4->position(), kDecrackleDefaultStrength);
  frm->SpinEdit4->setValue(80);
  EXPECT_EQ(frm->TrackBar4->position(), 80);
  frm->TrackBar4->setSliderPosition(100);
  EXPECT_EQ(frm->SpinEdit4->value(), 100);
  EXPECT_EQ(frm->TrackBar4->minimum(), 1);
  EXPECT_EQ(frm->TrackBar4->maximum(), 100);
}

TEST_F(MainWindow, EscAndTheAcceleratorsPressTheirButtons) {
  Open();
  frm->show();
  frm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
  // A mnemonic presses its button the way Qt animates it, a moment later.
  QTest::keyClick(frm.get(), Qt::Key_A, Qt::AltModifier);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return dialogStartDirs.size() == 1; }, 2000));  // bOpen's dialog
  QSignalSpy starts(frm->bStart, &QPushButton::clicked);
  QTest::keyClick(frm.get(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(starts.wait(2000));
  QSignalSpy closes(frm->bClose, &QPushButton::clicked);
  QTest::keyClick(frm.get(), Qt::Key_Escape);
  EXPECT_EQ(closes.count(), 1);
  EXPECT_FALSE(frm->isVisible());
  EXPECT_TRUE(Exists(iniPath));  // closing saved the settings
}

// An active window is what a window manager gives: there the window's Esc
// once also reached through an open drop-down and ended the program.
TEST_F(MainWindow, EscInAnOpenDropDownClosesTheDropDownOnly) {
  Open();
  frm->show();
  frm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
  frm->DriveComboBox1->setFocus();
  frm->DriveComboBox1->showPopup();
  QWidget* popup = QApplication::activePopupWidget();
  ASSERT_NE(popup, nullptr);
  QTest::keyClick(popup->focusWidget() ? popup->focusWidget() : popup, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == nullptr; }, 2000));
  EXPECT_TRUE(frm->isVisible());
  EXPECT_FALSE(Exists(iniPath));  // no close, so no save

  // The same for a menu: the number field's own context menu.
  auto* edit = frm->SpinEdit1->findChild<QLineEdit*>();
  bool menuShown = false;
  Post(frm.get(), [&] {
    QWidget* menu = QApplication::activePopupWidget();
    menuShown = menu != nullptr;
    if (menu) QTest::keyClick(menu, Qt::Key_Escape);
  });
  QContextMenuEvent rightClick(QContextMenuEvent::Keyboard, QPoint(5, 5),
                               edit->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(edit, &rightClick);  // returns once the menu has closed
  EXPECT_TRUE(menuShown);
  EXPECT_TRUE(frm->isVisible());
  EXPECT_FALSE(Exists(iniPath));

  // Esc in the window itself, whichever control has the focus, is Close.
  QTest::keyClick(frm->DriveComboBox1, Qt::Key_Escape);
  EXPECT_FALSE(frm->isVisible());
  EXPECT_TRUE(Exists(iniPath));
  for (auto focus : {+[](TfrmMain& w) -> QWidget* { return w.lbList; },
                     +[](TfrmMain& w) -> QWidget* { return w.SpinEdit1->findChild<QLineEdit*>(); },
                     +[](TfrmMain& w) -> QWidget* { return w.TrackBar2; },
                     +[](TfrmMain& w) -> QWidget* { return w.DirectoryListBox1; },
                     +[](TfrmMain& w) -> QWidget* { return w.bOpen; }}) {
    Reopen();
    frm->show();
    QWidget* w = focus(*frm);
    SCOPED_TRACE(S(w->objectName()));
    QSignalSpy closes(frm->bClose, &QPushButton::clicked);
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_EQ(closes.count(), 1);
  }
}

TEST_F(MainWindow, TheControlGroupIsDisabledAndEnabledAsAWhole) {
  Open();
  const auto group = frm->ControlGroup();
  const std::set<QWidget*> members(group.begin(), group.end());
  EXPECT_EQ(members.size(), 19u);
  // Stop and Close stay usable while a run has the group disabled.
  for (QWidget* w : {(QWidget*)frm->bStart, (QWidget*)frm->bClose, (QWidget*)frm->ProgressBar1})
    EXPECT_FALSE(members.count(w)) << S(w->objectName());
  for (QWidget* w : {(QWidget*)frm->chbT3, (QWidget*)frm->SpinEdit3, (QWidget*)frm->TrackBar3,
                     (QWidget*)frm->chbT4, (QWidget*)frm->SpinEdit4, (QWidget*)frm->TrackBar4})
    EXPECT_TRUE(members.count(w)) << S(w->objectName());
  frm->DisableControls();
  // Every control of the window but the group's stays as it was.
  for (QWidget* w : frm->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    EXPECT_EQ(w->isEnabled(), !members.count(w)) << S(w->objectName());
  frm->EnableControls();
  for (QWidget* w : group) EXPECT_TRUE(w->isEnabled()) << S(w->objectName());
}

TEST_F(MainWindow, IsAFixedWindowWhoseCaptionsShowWhole) {
  Open();
  frm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
  EXPECT_EQ(frm->windowTitle(), "Sonarel");
  EXPECT_EQ(frm->minimumSize(), QSize(524, 480));
  EXPECT_EQ(frm->maximumSize(), QSize(524, 480));
  EXPECT_FALSE(frm->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(frm->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(frm->lPath->text(), frm->DirectoryListBox1->directory());

  // Legible: an 8-point sans serif narrow enough for the designed sizes,
  // as large as the dialogs' text.
  const QFontInfo font(frm->font());
  EXPECT_EQ(font.family(), "Liberation Sans");
  EXPECT_EQ(font.pointSize(), 8);
  EXPECT_GE(frm->font().pointSizeF(), QApplication::font("QMessageBox").pointSizeF() - 1);

  // Whole: no ink of a caption lies outside the room its control gives it,
  // and no label runs into the control below it.
  const auto ink = [](const QWidget* w, const QString& text) {
    return w->fontMetrics().tightBoundingRect(QString(text).remove(u'&')).right() + 1;
  };
  for (QAbstractButton* b : frm->findChildren<QAbstractButton*>()) {
    if (b->text().isEmpty()) continue;
    const int textWidth = ink(b, b->text());
    int room = b->width() - 2 * b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
    if (qobject_cast<QCheckBox*>(b))
      room = b->width() - b->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, b) -
             b->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, b);
    EXPECT_LE(textWidth, room) << S(b->objectName());
    EXPECT_LE(b->fontMetrics().height(), b->height()) << S(b->objectName());
  }
  const std::pair<QLabel*, QWidget*> labels[] = {
      {frm->Label4, frm->lbList}, {frm->Label3, frm->lPath}, {frm->lPath, frm->DirectoryListBox1}};
  for (auto [label, below] : labels) {
    if (label != frm->lPath) {
      EXPECT_LE(ink(label, label->text()), label->width()) << S(label->objectName());
    }
    EXPECT_LE(label->fontMetrics().ascent() + label->fontMetrics().descent(), label->height())
        << S(label->objectName());
    EXPECT_LE(label->geometry().bottom(), below->geometry().top()) << S(label->objectName());
  }
}

// Dropped on the list: files as they are, folders as the WAV and FLAC
// files below them, flat and in name order.
TEST_F(MainWindow, FilesAndFoldersDroppedOnTheListAreAdded) {
  Open();
  const std::string tree = scratch.File("tree");
  std::filesystem::create_directories(tree + "/b/deep");
  for (const char* name : {"b/deep/z.flac", "b/a.WAV", "cover.jpg", "c.wave", "notes.txt"})
    WriteFile(tree + "/" + name, Bytes{'x'});
  const std::string lone = scratch.File("lone.wav");
  WriteFile(lone, Bytes{'y'});
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(Q(lone)), QUrl::fromLocalFile(Q(tree))});
  QWidget* target = frm->lbList->viewport();
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QStringList listed;
  for (int i = 0; i < frm->lbList->count(); ++i) listed << frm->lbList->item(i)->text();
  EXPECT_EQ(listed, (QStringList{Q(lone), Q(tree + "/b/a.WAV"), Q(tree + "/b/deep/z.flac"),
                                 Q(tree + "/c.wave")}));
  EXPECT_EQ(frm->lbList->currentRow(), 0);
}

// sonarel take1.wav take2.flac: listed at start, relative names from the
// current directory.
TEST_F(MainWindow, FilesGivenOnTheCommandLineAreListedAtStart) {
  Open();
  WriteFile(scratch.File("take1.wav"), Bytes{'x'});
  std::filesystem::create_directories(scratch.File("set"));
  WriteFile(scratch.File("set/take2.flac"), Bytes{'y'});
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.Path());
  frm->ListCommandLine({"take1.wav", Q(scratch.File("set"))});
  std::filesystem::current_path(before);
  ASSERT_EQ(frm->lbList->count(), 2);
  EXPECT_EQ(S(frm->lbList->item(0)->text()),
            std::filesystem::canonical(scratch.File("take1.wav")).string());
  EXPECT_EQ(S(frm->lbList->item(1)->text()), scratch.File("set/take2.flac"));
}

// sonarel --help and --version answer without a window (and without a
// desktop), rather than listing "--help" as a file.
TEST(SonarelProgram, HelpAndVersionAnswerWithoutAWindow) {
  ScratchDir dir;
  const std::string program = std::string(SONAREL_BIN_DIR) + "/sonarel";
  for (const char* option : {"--help", "-h"}) {
    const ProgramResult help = RunProgram({program, option}, dir);
    EXPECT_EQ(help.status, 0) << option;
    EXPECT_EQ(help.out.rfind("Usage: sonarel [FILE...]\n", 0), 0u) << help.out;
  }
  const ProgramResult version = RunProgram({program, "--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("sonarel ") + SONAREL_VERSION + "\n");
}

}  // namespace
