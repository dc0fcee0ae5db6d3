@echo off
rem vellastron-report on Windows: the report tool beside this script, run by
rem Python's launcher (py -3, from python.org's installer) or else by the
rem python on PATH. Wildcards (results_*.txt) are expanded by the tool.
setlocal EnableExtensions
rem No byte code written into the installed folder: it would outlive an uninstall.
set "PYTHONDONTWRITEBYTECODE=1"
set "tool=%~dp0vellastron-report.py"
py -3 -c "" >nul 2>&1
if not errorlevel 1 goto launcher
python -c "" >nul 2>&1
if not errorlevel 1 goto python
echo vellastron-report: no Python 3 found: install it from python.org, with its py launcher 1>&2
exit /b 9009

:launcher
py -3 "%tool%" %*
exit /b %ERRORLEVEL%

:python
python "%tool%" %*
exit /b %ERRORLEVEL%
