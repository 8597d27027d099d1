/*
 * Builds a new QFileDialog from the public fields at each Execute and keeps the chosen paths only
 * when there are some.
 */
#include "widgets/OpenDialog.h"

#include <QFileDialog>

namespace sonarel {

TOpenDialog::TAnswer TOpenDialog::Answer;

bool TOpenDialog::Execute(QWidget* parent) {
  QFileDialog dialog(parent, QString(), InitialDir);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setNameFilters(Filter);
  dialog.selectNameFilter(Filter.value(0));
  dialog.setDefaultSuffix(DefaultExt);

  std::optional<QStringList> chosen;
  if (Answer)
    chosen = Answer(dialog);
  else if (dialog.exec() == QDialog::Accepted)
    chosen = dialog.selectedFiles();
  // Cancel and an empty choice end alike, before files_ is touched, so the earlier choice stands.
  if (!chosen || chosen->isEmpty()) return false;
  files_ = *chosen;
  return true;
}

}  // namespace sonarel
