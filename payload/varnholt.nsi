; The payload archive "varnholt.exe": a silent self-extractor that the
; launcher starts as
;     varnholt.exe -o<folder> -p<password> -y
; and that writes the setup program it carries into <folder> as VarnSetup.exe.
; It shows no window. A wrong password or switches of another shape end it
; with a non-zero exit code before anything is written.
;
; The password is a gate, not encryption: the setup program is stored
; compressed, not enciphered.
;
; Build (the project's build does this for both Windows targets):
;     makensis -V2 -DSETUP_PROGRAM=<setup.exe> -DOUTFILE=<varnholt.exe>
;              -DTARGET=<x86-unicode|amd64-unicode> -DSETTINGS=<file.nsh> varnholt.nsi
; SETTINGS names a file that defines ARCHIVE_PASSWORD, so that the password
; shows on no command line; -DARCHIVE_PASSWORD=... works as well. In the
; password, write $ as $$ and " as $\".
;
; -DDEMO_LOG, which only the demo's build gives, makes an archive that
; appends what it was asked and did to the file that the variable
; TQUILLPAK_DEMO_LOG names. Never give it to an archive that ships: it runs
; as administrator, and whoever sets the variable chooses the file.

!ifdef SETTINGS
  !include "${SETTINGS}"
!endif
!ifndef ARCHIVE_PASSWORD
  !error "ARCHIVE_PASSWORD is not defined (see the head of this script)"
!endif
!ifndef SETUP_PROGRAM
  !error "SETUP_PROGRAM is not defined (see the head of this script)"
!endif
!ifndef OUTFILE
  !define OUTFILE "varnholt.exe"
!endif
!ifndef TARGET
  !define TARGET "x86-unicode"
!endif

!include "FileFunc.nsh"

!define SETUP_NAME "VarnSetup.exe"

; The log's texts, shared with the programs that write and read it. The
; variable is set by whoever wants to see what the archive was asked and did
; (the demo), in an archive built with DEMO_LOG.
!define LOG_TEXTS "${__FILEDIR__}/../support/demo_log.h"
!macro LogText name symbol
  !searchparse /file "${LOG_TEXTS}" `${name}[] = "` ${symbol} `";`
!macroend
!insertmacro LogText kVariable LOG_VARIABLE
!insertmacro LogText kPasswordMask PASSWORD_MASK
!insertmacro LogText kArchiveRanFrom LOG_RAN_FROM
!insertmacro LogText kArchiveTemp LOG_TEMP
!insertmacro LogText kArchiveSwitches LOG_SWITCHES
!insertmacro LogText kArchiveSwitchesMalformed LOG_SWITCHES_MALFORMED
!insertmacro LogText kArchivePasswordAccepted LOG_PASSWORD_ACCEPTED
!insertmacro LogText kArchivePasswordRefused LOG_PASSWORD_REFUSED
!insertmacro LogText kArchiveWrote LOG_WROTE
!insertmacro LogText kArchiveCouldNotWrite LOG_COULD_NOT_WRITE
!insertmacro LogText kArchiveExitCode LOG_EXIT_CODE

; Exit codes; 1 is NSIS's own for a cancelled run.
!define EXIT_WRITTEN 0
!define EXIT_BAD_SWITCHES 2
!define EXIT_WRONG_PASSWORD 3
!define EXIT_WRITE_FAILED 4

Target "${TARGET}"
Name "Varnholt update"
OutFile "${OUTFILE}"
SetCompressor /SOLID lzma
SilentInstall silent
; The Windows folder, where the launcher points it, is the administrators'.
RequestExecutionLevel admin
; Never ask whether to overwrite; a file that cannot be written is an error.
SetOverwrite try

Var Folder
!ifdef DEMO_LOG
Var Log
!endif

; Appends one line to the log when there is one.
!macro LogLine text
  !ifdef DEMO_LOG
    StrCmp $Log "" +5
    FileOpen $R9 $Log a
    FileSeek $R9 0 END
    FileWrite $R9 "${text}$\r$\n"
    FileClose $R9
  !endif
!macroend

!macro Finish code
  !insertmacro LogLine "${LOG_EXIT_CODE}${code}"
  SetErrorLevel ${code}
  Quit
!macroend

; Takes apart "-o<folder> -p<password> -y" before anything is written.
; The folder may hold blanks, so the password is matched from the end.
Function .onInit
  !ifdef DEMO_LOG
    ReadEnvStr $Log "${LOG_VARIABLE}"
  !endif
  !insertmacro LogLine "${LOG_RAN_FROM}$EXEPATH"
  !insertmacro LogLine "${LOG_TEMP}$TEMP"
  ${GetParameters} $0

  StrCpy $1 $0 2
  StrCmpS $1 "-o" 0 malformed
  StrCpy $1 $0 "" -3
  StrCmpS $1 " -y" 0 malformed
  ; $2 = "<folder> -p<password>"
  StrCpy $2 $0 -3 2

  StrCpy $3 " -p${ARCHIVE_PASSWORD}"
  StrLen $4 $3
  StrLen $5 $2
  IntCmp $5 $4 0 wrong
  IntOp $6 0 - $4
  StrCpy $1 $2 "" $6
  StrCmpS $1 $3 0 wrong
  StrCpy $Folder $2 $6
  StrCmpS $Folder "" malformed
  ; The folder follows -o without a blank.
  StrCpy $1 $Folder 1
  StrCmpS $1 " " malformed
  !insertmacro LogLine "${LOG_SWITCHES}-o$Folder -p${PASSWORD_MASK} -y"
  !insertmacro LogLine "${LOG_PASSWORD_ACCEPTED}"
  Return

  wrong:
  ; Only a -p switch of some password left makes it a wrong password.
  StrLen $5 $2
  StrCpy $6 0
  find_password:
  IntCmp $6 $5 malformed 0 malformed
  StrCpy $1 $2 3 $6
  StrCmpS $1 " -p" refused
  IntOp $6 $6 + 1
  Goto find_password
  refused:
  StrCpy $1 $2 $6
  StrCmpS $1 "" malformed
  StrCpy $7 $1 1
  StrCmpS $7 " " malformed
  !insertmacro LogLine "${LOG_SWITCHES}-o$1 -p${PASSWORD_MASK} -y"
  !insertmacro LogLine "${LOG_PASSWORD_REFUSED}"
  !insertmacro Finish ${EXIT_WRONG_PASSWORD}

  malformed:
  ; Not echoed: the text may hold a password.
  !insertmacro LogLine "${LOG_SWITCHES_MALFORMED}"
  !insertmacro Finish ${EXIT_BAD_SWITCHES}
FunctionEnd

Section
  ClearErrors
  SetOutPath $Folder
  IfErrors failed
  File "/oname=${SETUP_NAME}" "${SETUP_PROGRAM}"
  IfErrors failed
  !insertmacro LogLine "${LOG_WROTE}$Folder\${SETUP_NAME}"
  !insertmacro Finish ${EXIT_WRITTEN}

  failed:
  ; A partly written file is no setup program.
  Delete "$Folder\${SETUP_NAME}"
  !insertmacro LogLine "${LOG_COULD_NOT_WRITE}$Folder\${SETUP_NAME}"
  !insertmacro Finish ${EXIT_WRITE_FAILED}
SectionEnd
