// The window tests' entry: a QApplication around GoogleTest. Listing the
// tests (CTest's discovery) needs no platform, so none is opened for it.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Sonarel"));
  return RUN_ALL_TESTS();
}
