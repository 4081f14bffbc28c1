// korumgr: the management console of the chat server. It edits koru3srv.ini
// and koru3srv.udb in its own folder while the server is stopped.
#include <QApplication>

#include "form_util.h"
#include "ipwin.h"
#include "mainwin.h"
#include "program_folder.h"
#include "roomwin.h"
#include "urlwin.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(koru::kApplicationTitle);

  koru::Tmainform mainform(koru::ProgramDir());
  if (!mainform.Loaded()) return 1;  // the user database could not be used; the box has said why
  koru::Troomform roomform;
  koru::Turlform urlform;
  koru::Tipform ipform;
  mainform.SetDialogs(&roomform, &urlform, &ipform);

  mainform.show();
  return QApplication::exec();
}
