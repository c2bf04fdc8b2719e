; Setup program of the Windows agent (makensis, from scripts/windows/build.sh).
;
; Per-user installation into %LOCALAPPDATA%\Syncora: the agent writes beside
; its own executable (the "Backup" folder of the full synchronisation, the
; downloaded update, "UpdateTMP", and the swap of Syncora.exe itself), which
; Program Files does not allow without elevation. No administrator rights are
; asked for.
;
; Start at logon: a shortcut in the user's Startup folder whose working folder
; is the installation folder. The update and the backup name their files
; relative to the current directory; a Run key entry would start the agent in
; the system folder instead.
;
; The uninstaller removes the program and its update leftovers and leaves the
; "Backup" folder and the agent's own Setup.ini (its token) where they are.

; A 64-bit setup program for a 64-bit agent (it also runs where only 64-bit
; programs do, as under a Wine without its 32-bit part).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef STAGE
  !error "STAGE must name the program folder"
!endif
!ifndef OUTFILE
  !define OUTFILE "Syncora-Setup.exe"
!endif
!ifndef VERSION
  !define VERSION "0.0.0"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Syncora"

Name "Syncora"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Syncora"
InstallDirRegKey HKCU "Software\Syncora" "InstallDir"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Syncora"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; Start-menu entry and the start at logon, both starting in the program's
  ; folder.
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\Syncora.lnk" "$INSTDIR\Syncora.exe"
  CreateShortCut "$SMSTARTUP\Syncora.lnk" "$INSTDIR\Syncora.exe"

  WriteRegStr HKCU "Software\Syncora" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Syncora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Comandex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Syncora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Syncora.lnk"
  Delete "$SMSTARTUP\Syncora.lnk"

  Delete "$INSTDIR\Syncora.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  ; What the self-update leaves behind; the backups stay.
  RMDir /r "$INSTDIR\UpdateTMP"
  Delete "$INSTDIR\Syncora.zip"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when nothing of the user's is left (Backup, Setup.ini).
  RMDir "$INSTDIR"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Syncora"
SectionEnd
