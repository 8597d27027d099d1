// The About box: the icon, the name, the version, and a link that opens the
// product web page in the user's browser. Created once, hidden, at start-up
// and shown modally by the main window's About button.
#pragma once

#include <QDialog>

#include "ui_About.h"

namespace sonarel {

class TAboutBox : public QDialog, public Ui::TAboutBox {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  ~TAboutBox() override;

  // The product web page, a build setting.
  static QString HomePage();

  void Label2Click();

 protected:
  // Esc presses OKButton, as Enter does.
  void keyPressEvent(QKeyEvent* event) override;
};

// The one About box of the program, while it exists.
extern TAboutBox* AboutBox;

}  // namespace sonarel
