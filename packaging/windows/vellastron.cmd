@echo off
rem vellastron [/n PROCESSES] [/timeout SECONDS] [FOLDER]
rem
rem Runs vellastron-memory.exe, from this script's folder, under Microsoft
rem MPI's mpiexec on this machine, in FOLDER (default: the current folder),
rem where the root writes its results file:
rem   PROCESSES  the job's processes (default: the logical processors)
rem   SECONDS    mpiexec's -timeout: the job is ended after that time (default 900)
rem Standard input is NUL, so "Press Enter to Exit." returns at once. The
rem report is shown when the job ends, and is UTF-8, as is the line that
rem follows it on success: the benchmark's own line naming the results file
rem it saved, repeated as the last line. The exit status is the job's.
rem
rem Across the nodes of an HPC Pack cluster, submit mpiexec itself:
rem   job submit /numnodes:4 /stdin:NUL /workdir:\\HEAD\runs mpiexec -timeout 900 "C:\Program Files\Vellastron\vellastron-memory.exe"
setlocal EnableExtensions DisableDelayedExpansion
set "processes=%NUMBER_OF_PROCESSORS%"
set "seconds=900"
set "folder=."

:options
if "%~1"=="" goto checked
if /i "%~1"=="/?" goto usage
if /i "%~1"=="-h" goto usage
if /i "%~1"=="/n" (set "processes=%~2" & shift & shift & goto options)
if /i "%~1"=="-n" (set "processes=%~2" & shift & shift & goto options)
if /i "%~1"=="/timeout" (set "seconds=%~2" & shift & shift & goto options)
if /i "%~1"=="-timeout" (set "seconds=%~2" & shift & shift & goto options)
if not "%folder%"=="." goto usage
set "folder=%~1"
shift
goto options

:checked
rem (No "||" after call or pushd: some cmd versions take it whatever the status.)
call :positive "%processes%"
if errorlevel 1 goto usage
call :positive "%seconds%"
if errorlevel 1 goto usage
rem MS-MPI's runtime names its folder in MSMPI_BIN; mpiexec on PATH otherwise.
set "mpiexec=mpiexec"
if defined MSMPI_BIN set "mpiexec=%MSMPI_BIN%\mpiexec.exe"
if not exist "%folder%\" goto no_folder
rem A console shows the UTF-8 report as UTF-8 while the launcher runs.
set "codepage="
for /f "tokens=2 delims=:." %%p in ('chcp 2^>nul') do set /a "codepage=%%p" >nul 2>&1
if defined codepage if not "%codepage%"=="0" chcp 65001 >nul
rem The report goes to a file of its own first: the line naming the results
rem file is read from it, byte for byte, whatever the code page.
set "report=%TEMP%\vellastron-%RANDOM%-%RANDOM%.txt"
pushd "%folder%"

echo "%mpiexec%" -n %processes% -timeout %seconds% "%~dp0vellastron-memory.exe"
"%mpiexec%" -n %processes% -timeout %seconds% "%~dp0vellastron-memory.exe" <NUL >"%report%"
set "status=%ERRORLEVEL%"
type "%report%"
set "named="
if not "%status%"=="0" goto report_read
find "Results have been saved in a file and you can find it at: " <"%report%"
if not errorlevel 1 set "named=yes"

:report_read
del "%report%" >nul 2>&1
popd
if defined codepage if not "%codepage%"=="0" chcp %codepage% >nul
if not defined named >&2 echo vellastron: the job ended with status %status% and named no saved results file
exit /b %status%

:no_folder
set "line=vellastron: no such folder: %folder%"
setlocal EnableDelayedExpansion
>&2 echo !line!
endlocal
exit /b 2

:positive
rem Succeeds for a whole number from 1 up.
set "number=%~1"
if "%number%"=="" exit /b 1
for /f "delims=0123456789" %%c in ("%number%") do exit /b 1
set /a "number=%number%" 2>nul
if %number% LSS 1 exit /b 1
exit /b 0

:usage
echo usage: vellastron [/n PROCESSES] [/timeout SECONDS] [FOLDER] 1>&2
exit /b 2
