// The banner dialog: the image URL and the target URL of one banner.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace koru {

// The image URL rule: "http://" at the front and ".png" at the end, the
// letters A to Z taken in either case.
bool IsAcceptableImageUrl(const QString& url);

class Turlform : public QDialog {
  Q_OBJECT

 public:
  explicit Turlform(QWidget* parent = nullptr);

  // Shows the dialog for the banner; both texts are overwritten with the
  // dialog's contents in every case. True when closed with "OK".
  bool EditBanner(QString& imageUrl, QString& targetUrl);

  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QPushButton* Button1;
  QPushButton* Button2;

 public slots:
  // Runs on every change of either edit.
  void Edit1Change();

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace koru
