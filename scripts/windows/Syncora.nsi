; Setup program of the Windows agent (makensis, from scripts/windows/build.sh).
;
; Per-user installation into %LOCALAPPDATA%\Syncora: the agent writes beside
; its own executable (the "Backup" folder of the full synchronisation, the
; downloaded update, "UpdateTMP", and the swap of Syncora.exe itself), which
; Program Files does not allow without elevation. No administrator rights are
; asked for.
;
; The folder is the user's alone: it must lie inside the user's profile, and
; the setup program gives it a DACL that allows the current user only, passed
; on to everything made inside (the agent itself does the same with its Backup
; and Log folders). Any folder outside the profile (C:\Syncora,
; C:\ProgramData\Syncora, a share) is refused: the directory page does not go
; on, and a silent install with /D= ends with exit code 2 and installs nothing.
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

!include LogicLib.nsh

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

DirText "Syncora is installed for you alone, into a folder inside your user profile ($PROFILE)."

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; $R0 = 1 when $INSTDIR lies inside the user's profile (below it, not the
; profile itself), else 0. Both paths are made whole first (GetFullPathNameW
; resolves "." and ".." and turns "/" into "\"), then the profile followed by
; a backslash must begin the folder, compared without regard to case: so
; "C:\Users\João\..\..\Syncora" is C:\Syncora, outside, and "C:\Users\João2"
; does not lie inside "C:\Users\João".
Function InsideProfile
  Push $0
  Push $1
  Push $2
  StrCpy $R0 0
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r2'
  ${If} $2 > 0
  ${AndIf} $2 < ${NSIS_MAX_STRLEN}
    System::Call 'kernel32::GetFullPathNameW(w "$PROFILE", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
    ${If} $2 > 0
    ${AndIf} $2 < ${NSIS_MAX_STRLEN}
      StrCpy $2 $1 1 -1
      ${If} $2 != "\"
        StrCpy $1 "$1\"
      ${EndIf}
      StrLen $2 $1
      StrCpy $2 $0 $2
      ; StrCmp (==) ignores case.
      ${If} $2 == $1
        StrLen $2 $1
        StrCpy $2 $0 "" $2
        ${If} $2 != ""
          StrCpy $R0 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Gives $INSTDIR to the current user alone: the user (the process token's)
; becomes its owner and the one entry of a protected DACL (nothing inherited
; from the profile above), full control, passed on to the files and folders
; made inside afterwards. No entry for SYSTEM or the administrators, as the
; agent's own folders have none. SetFileSecurityW sets exactly this
; descriptor (under Wine SetNamedSecurityInfoW adds the entries of the folder
; above despite the protection). $R0 = 0 when done, else the Windows error or
; -1.
Function RestrictInstDir
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R0 -1
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  ; TOKEN_QUERY
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r0) i .r1'
  ${If} $1 <> 0
    ; TOKEN_USER with its SID, the ACL with its one entry, the descriptor.
    System::Alloc 256
    Pop $2
    System::Alloc 256
    Pop $3
    System::Alloc 64
    Pop $5
    ; TokenUser
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r2, i 256, *i .r4) i .r1'
    ${If} $1 <> 0
      System::Call '*$2(p .r4)'
      ; ACL_REVISION; OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS;
      ; SECURITY_DESCRIPTOR_REVISION; SE_DACL_PROTECTED.
      System::Call 'advapi32::InitializeAcl(p r3, i 256, i 2) i .r1'
      ${If} $1 <> 0
        System::Call 'advapi32::AddAccessAllowedAceEx(p r3, i 2, i 3, i 0x1F01FF, p r4) i .r1'
      ${EndIf}
      ${If} $1 <> 0
        System::Call 'advapi32::InitializeSecurityDescriptor(p r5, i 1) i .r1'
      ${EndIf}
      ${If} $1 <> 0
        System::Call 'advapi32::SetSecurityDescriptorOwner(p r5, p r4, i 0) i .r1'
      ${EndIf}
      ${If} $1 <> 0
        System::Call 'advapi32::SetSecurityDescriptorDacl(p r5, i 1, p r3, i 0) i .r1'
      ${EndIf}
      ${If} $1 <> 0
        System::Call 'advapi32::SetSecurityDescriptorControl(p r5, i 0x1000, i 0x1000) i .r1'
      ${EndIf}
      ${If} $1 <> 0
        ; OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION
        System::Call 'advapi32::SetFileSecurityW(w "$INSTDIR", i 5, p r5) i .r1 ?e'
        Pop $R0
        ${If} $1 <> 0
          StrCpy $R0 0
        ${ElseIf} $R0 = 0
          StrCpy $R0 -1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Free $2
    System::Free $3
    System::Free $5
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  Call InsideProfile
  ${If} $R0 <> 1
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    ; A folder remembered from an earlier setup may lie outside: offer the
    ; default one instead.
    StrCpy $INSTDIR "$LOCALAPPDATA\Syncora"
  ${EndIf}
FunctionEnd

; The directory page goes on only with a folder inside the profile.
Function .onVerifyInstDir
  Call InsideProfile
  ${If} $R0 <> 1
    Abort
  ${EndIf}
FunctionEnd

Section "Syncora"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; Before any file: what is copied in below takes the folder's protection.
  Call RestrictInstDir
  ${If} $R0 <> 0
    RMDir "$INSTDIR"
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "The folder $INSTDIR cannot be made yours alone (error $R0)." /SD IDOK
    Quit
  ${EndIf}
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
