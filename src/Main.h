// The main form, whose construction is the whole install sequence.
#pragma once

#include "Forms.h"
#include "SysUtils.h"

class TTQuillpak : public TForm {
 public:
  // Installs the update: checks the prerequisite (telling the user when it
  // is missing), unpacks the payload into the Windows folder, runs the setup
  // program and deletes it, each step waiting for the one before. Asks the
  // application to terminate on every path that completes; what the
  // platform raises passes on.
  explicit TTQuillpak(TComponent* owner);
  ~TTQuillpak() override = default;

  // True when the product is installed at the required version or later.
  bool CheckPrerequisite();
  // True when the archive program was started; it has ended by the return.
  // A signed launcher starts it only when its own publisher signed it,
  // intact (see TStartPermit), and otherwise tells the user why in a stop
  // box and starts nothing.
  bool ExtractPayload();
  // True when the setup program was started; it has ended by the return.
  bool RunSetup();
  // False only when the shell failed to delete the setup program.
  bool RemoveSetupFile();

 private:
  String FExtractDir;
};

extern TTQuillpak* TQuillpak;
