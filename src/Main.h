// The main form, whose construction is the whole install sequence.
#pragma once

#include <memory>

#include "Forms.h"
#include "ProtectedFolder.h"
#include "SysUtils.h"

class TTQuillpak : public TForm {
 public:
  // Installs the update, one launcher at a time on the machine (a second
  // one tells the user that the first is running and does nothing), once
  // its home has been made, or found to be one that only administrators can
  // change (otherwise a stop box says why, and nothing starts): checks
  // the prerequisite (telling the user when it is missing), unpacks the
  // payload into the Windows folder, runs the setup program and deletes it,
  // each step waiting for the one before. Asks the application to terminate
  // on every path that completes; what the platform raises passes on.
  explicit TTQuillpak(TComponent* owner);
  ~TTQuillpak() override = default;

  // True when the product is installed at the required version or later.
  bool CheckPrerequisite();
  // True when the archive program was started; it has ended by the return.
  // It is started from a copy that only administrators can change, in a
  // folder of its own (see TStartPermit), and a pinned launcher starts it
  // only when it is what the pins name; a signed launcher without a pin
  // starts none. A setup program already in the Windows folder is removed
  // first (RemoveEarlierSetup). When the archive is refused, or the copy
  // cannot be made, or the archive cannot be started, tells the user why in
  // a stop box and starts nothing.
  bool ExtractPayload();
  // True when no setup program is left in the Windows folder from before,
  // read-only or not: the one that runs is the one this archive unpacks.
  // When one cannot be removed, tells the user why in a stop box.
  bool RemoveEarlierSetup();
  // True when the setup program was started; it has ended by the return.
  // It is started where the archive unpacked it, in the Windows folder, and
  // works in the permit's folder (its current folder, TEMP and TMP), the
  // same that the archive worked in. When it cannot be started, tells the
  // user why in a stop box. Call only after ExtractPayload gave true.
  // The constructor runs it unless the archive ended with an exit code other
  // than 0 and left no setup program; it then says so in a stop box.
  bool RunSetup();
  // False only when the shell failed to delete the setup program.
  bool RemoveSetupFile();

 private:
  // Where the archive unpacks the setup program.
  WideString SetupPath() const;
  // Whether anything stands at SetupPath().
  bool SetupProgramLeft() const;

  String FExtractDir;
  // The launcher's home (see MakeHome), from the start of the sequence on.
  WideString FHome;
  // What the archive ended with, once ExtractPayload has run it.
  DWORD FArchiveExitCode = 0;
  // The archive's copy and the children's folder, from the extraction until
  // the setup program has been removed.
  std::unique_ptr<TStartPermit> FPermit;
};

extern TTQuillpak* TQuillpak;
