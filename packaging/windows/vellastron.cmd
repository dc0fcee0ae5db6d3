@echo off
rem vellastron [/n PROCESSES] [/timeout SECONDS] [FOLDER]
rem
rem Runs vellastron-memory.exe, from this script's folder, under Microsoft
rem MPI's mpiexec on this machine, in FOLDER (default: the current folder),
rem where the root writes its results file:
rem   PROCESSES  the job's processes (default: the logical processors)
rem   SECONDS    mpiexec's -timeout: the job is ended after that time (default 900)
rem Standard input is NUL, so "Press Enter to Exit." returns at once. The exit
rem status is the job's; at the end the results file the run wrote is named.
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
set "results=results_memory_windows_clusters_mac_mx @ *.txt"
if not exist "%folder%\" goto no_folder
pushd "%folder%"
set "before="
for /f "delims=" %%f in ('dir /b /a-d /o-d "%results%" 2^>nul') do if not defined before set "before=%%f"

echo "%mpiexec%" -n %processes% -timeout %seconds% "%~dp0vellastron-memory.exe"
"%mpiexec%" -n %processes% -timeout %seconds% "%~dp0vellastron-memory.exe" <NUL
set "status=%ERRORLEVEL%"

rem Names and folders are shown through delayed expansion: a "(2)" or a "&"
rem in them is text, not syntax.
set "after="
for /f "delims=" %%f in ('dir /b /a-d /o-d "%results%" 2^>nul') do if not defined after set "after=%%f"
set "line=Results file: %CD%\%after%"
if not defined after goto no_results
if "%after%"=="%before%" goto no_results
setlocal EnableDelayedExpansion
echo !line!
endlocal
popd
exit /b %status%

:no_results
set "line=vellastron: no new results file in %CD%"
setlocal EnableDelayedExpansion
>&2 echo !line!
endlocal
popd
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
