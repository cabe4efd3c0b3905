#pragma once
// The dialogs of the window system: QInputDialog for one line of text, QFileDialog for opening files.
// Start-up installs them once the QApplication exists.

namespace borvel {

// Installs the Qt input and open-file dialogs as the dialog services (platform/dialogs.h).
void InstallQtDialogs();

}  // namespace borvel
