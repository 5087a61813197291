# Sourced by scripts/demo.sh and tests/package/e2e.sh: runs the sample package through
# install -> maintenance (twice) -> upgrade -> removal under `wine msiexec /qn` in the current WINEPREFIX
# (an X display must be up), reports what each action did and checks every expected effect.
#
#   qm_pkg_init <build dir>   paths, run folder, saved prefix state
#   qm_pkg_lifecycle          the five steps with their checks
#   qm_pkg_cleanup            ends what the run started and puts the prefix back as it was
# Afterwards QM_PKG_FAILURES holds the number of expected effects that were missing.

QM_PKG_FAILURES=0
QM_PKG_CHECKS=0

qm_pkg_say() { printf '%s\n' "$*"; }
qm_pkg_progress() { printf '   ... %s\n' "$*"; }

# An expected effect: `qm_pkg_expect <description> <command...>`.
qm_pkg_expect() {
  local what=$1
  shift
  QM_PKG_CHECKS=$((QM_PKG_CHECKS + 1))
  if "$@"; then
    printf '   [ok]      %s\n' "$what"
  else
    printf '   [MISSING] %s\n' "$what"
    if [ "$1" = qm_pkg_equal ]; then
      printf '             expected: %s\n' "${3//$'\n'/$'\n'                       }"
      printf '             got:      %s\n' "${2//$'\n'/$'\n'                       }"
    fi
    QM_PKG_FAILURES=$((QM_PKG_FAILURES + 1))
  fi
}

qm_pkg_equal() { [ "$1" = "$2" ]; }

# Windows-side text from Wine tools ends its lines with CR.
qm_pkg_wine() { wine "$@" 2>/dev/null | tr -d '\r'; }

qm_pkg_init() {
  local build=$1
  QM_PKG_BIN=$build/bin
  QM_PKG_MSI_OLD=$build/package/QuillmereSample-1.0.0.msi
  QM_PKG_MSI_NEW=$build/package/QuillmereSample-1.1.0.msi
  QM_PKG_PROBE=$QM_PKG_BIN/package_probe.exe
  local need
  for need in "$QM_PKG_MSI_OLD" "$QM_PKG_MSI_NEW" "$QM_PKG_PROBE" "$QM_PKG_BIN/shell_standin.exe" \
    "$QM_PKG_BIN/cbfsinst_nostatus.dll"; do
    if [ ! -f "$need" ]; then
      echo "missing build output: $need" >&2
      return 1
    fi
  done
  QM_PKG_RUN=$(mktemp -d /tmp/qm-package.XXXXXX)
  QM_PKG_DRIVE=$WINEPREFIX/drive_c
  QM_PKG_APPDIR_UNIX="$QM_PKG_DRIVE/Program Files/Quillmere"
  QM_PKG_APPDIR='C:\Program Files\Quillmere\'
  QM_PKG_EXEPATH='C:\Program Files\Quillmere\QuillmereClient.exe'
  QM_PKG_SHELL_UNIX=$QM_PKG_DRIVE/windows/explorer.exe
  QM_PKG_SHELL_LOG=$QM_PKG_SHELL_UNIX.log
  QM_PKG_LAUNCH_LOG="$QM_PKG_APPDIR_UNIX/quillmere_client.log"
  QM_PKG_DRIVER_INI="$QM_PKG_APPDIR_UNIX/Bin/cbfsinst.ini"
  QM_PKG_DRIVER_LOG="$QM_PKG_APPDIR_UNIX/Bin/cbfsinst.log"
  QM_PKG_CLIENT_LOG=$QM_PKG_RUN/client.log
  QM_PKG_CLIENT_LOG_WIN=$(winepath -w "$QM_PKG_CLIENT_LOG" 2>/dev/null)
  QM_PKG_CACHE=QuillmereSampleCache
  QM_PKG_USER=sample.user
  QM_PKG_HKLM='HKLM\Software\Wow6432Node\Quillmere'
  QM_PKG_HKCU='HKCU\Software\Quillmere'
  QM_PKG_MARKER_KEY="HKCU\\$(qm_pkg_wine "$QM_PKG_PROBE" marker-key)"
  # The run deletes this key before each shell restart: never anything but a session's own key.
  if ! grep -qE '^HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\[0-9a-f]{16}$' <<<"$QM_PKG_MARKER_KEY"; then
    echo "cannot tell the logon session's marker key (got \"$QM_PKG_MARKER_KEY\")" >&2
    return 1
  fi
  QM_PKG_CLIENT_JOB=
  QM_PKG_SHELL_SAVED=
  : >"$QM_PKG_CLIENT_LOG"

  if [ -e "$QM_PKG_APPDIR_UNIX" ]; then
    echo "the prefix already has $QM_PKG_APPDIR_UNIX; run in a fresh prefix" >&2
    return 1
  fi
  # Keys that other tests of the same prefix may own are saved and put back afterwards.
  local key name
  for name in HKLM HKCU; do
    key=QM_PKG_$name
    if wine reg query "${!key}" >/dev/null 2>&1; then
      wine reg export "${!key}" "$(winepath -w "$QM_PKG_RUN/saved-$name.reg")" /y >/dev/null 2>&1
    fi
  done
  QM_PKG_READY=1
}

# --- the stand-in shell --------------------------------------------------------------------

# The shell restart selects processes whose executable is <Windows directory>\explorer.exe.
# Wine's own desktop process runs from system32\explorer.exe, so the copy in the Windows
# directory can be swapped for the stand-in without touching the desktop.
qm_pkg_shell_setup() {
  cp "$QM_PKG_SHELL_UNIX" "$QM_PKG_RUN/explorer.exe.wine"
  QM_PKG_SHELL_SAVED=1
  cp "$QM_PKG_BIN/shell_standin.exe" "$QM_PKG_SHELL_UNIX"
  rm -f "$QM_PKG_SHELL_LOG"
  # The first shell ignores the window messages and ends only on the thread WM_QUIT of the
  # first quit pass, so the run goes through the close request and the quit stage; the shells
  # that the action starts take no arguments and end on the close request.
  (cd "$QM_PKG_DRIVE/windows" && exec wine 'C:\windows\explorer.exe' --mode thread-quit </dev/null >/dev/null 2>&1 &)
  qm_pkg_wait_for "$QM_PKG_SHELL_LOG" ' ready' 10
}

qm_pkg_shell_pids() { qm_pkg_wine "$QM_PKG_PROBE" shells; }

# `qm_pkg_wait_for <file> <text> <seconds>`
qm_pkg_wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# --- the running client --------------------------------------------------------------------

# Plays the user's running client: the mutex, the two agent pipes and the user's cache pipe.
qm_pkg_client_start() {
  local before
  before=$(grep -c '^ready' "$QM_PKG_CLIENT_LOG")
  (cd "$QM_PKG_APPDIR_UNIX" && exec wine "$QM_PKG_EXEPATH" client --log "$QM_PKG_CLIENT_LOG_WIN" \
    --cache "$QM_PKG_CACHE" </dev/null >/dev/null 2>&1) &
  QM_PKG_CLIENT_JOB=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c '^ready' "$QM_PKG_CLIENT_LOG")" -gt "$before" ] && return 0
    sleep 0.1
  done
  return 1
}

qm_pkg_client_running() {
  [ -n "$QM_PKG_CLIENT_JOB" ] && kill -0 "$QM_PKG_CLIENT_JOB" 2>/dev/null
}

# --- one msiexec run -------------------------------------------------------------------------

# Lines a file gained since `qm_pkg_mark` recorded its length.
qm_pkg_mark() {
  local f
  for f in "$QM_PKG_CLIENT_LOG" "$QM_PKG_LAUNCH_LOG" "$QM_PKG_DRIVER_LOG" "$QM_PKG_SHELL_LOG"; do
    if [ -f "$f" ]; then wc -l <"$f"; else echo 0; fi
  done >"$QM_PKG_RUN/mark"
}
qm_pkg_new_lines() {
  local index=$1 file=$2 start
  start=$(sed -n "${index}p" "$QM_PKG_RUN/mark")
  [ -f "$file" ] && tail -n +"$((start + 1))" "$file" | tr -d '\r'
  return 0
}

# Programs that an action started may still be writing when msiexec returns (ShellExecuteW and a
# pipe write do not wait for the other side): `qm_pkg_settle <index> <file> <lines>` waits up to
# 10 s until the file gained that many lines since the mark.
qm_pkg_settle() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(qm_pkg_new_lines "$1" "$2" | wc -l)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 0
}

# `qm_pkg_msiexec <step> <msiexec arguments...>`: sets QM_PKG_LOG and QM_PKG_EXIT.
qm_pkg_msiexec() {
  local step=$1
  shift
  QM_PKG_LOG=$QM_PKG_RUN/$step.log
  qm_pkg_mark
  qm_pkg_say "   \$ msiexec $* /qn /l*v $step.log"
  qm_pkg_progress "running (StopClient waits for the client to end and pauses 2 s after the restore agent; the shell restart polls each shell in 100 ms steps)"
  local started=$SECONDS
  QM_PKG_EXIT=0
  # Output goes to a file: processes the actions start inherit it and outlive msiexec.
  (cd "$QM_PKG_RUN" && wine msiexec "$@" /qn /l*v "$(winepath -w "$QM_PKG_LOG")" \
    </dev/null >"$QM_PKG_RUN/$step.out" 2>&1) || QM_PKG_EXIT=$?
  qm_pkg_progress "msiexec finished after $((SECONDS - started)) s, exit code $QM_PKG_EXIT (Wine cuts it to 8 bits: 1603 shows as 67)"
  tr -d '\r' <"$QM_PKG_LOG" >"$QM_PKG_LOG.txt"
}

# Wine's verbose log: immediate actions run where the sequence reaches them; deferred ones are
# listed there while the script is built and run later, inside InstallFinalize. Prints
# "<action> <where> <Return value>" for each run of one of `names`.
qm_pkg_action_runs() {
  awk '
    /^Action start [0-9:]+: InstallFinalize\./ { final = 1; next }
    /^Action ended [0-9:]+: InstallFinalize\./ { final = 0; next }
    /^Action ended [0-9:]+: / {
      name = $4; sub(/\.$/, "", name)
      value = $NF; sub(/\.$/, "", value)
      print name, (final ? "script" : "sequence"), value
    }' "$QM_PKG_LOG.txt"
}

# Final value of an installer property, from the property dump at the end of the log.
qm_pkg_property() {
  awk -v name="$1" 'index($0, "Property(S): " name " = ") == 1 { value = substr($0, length("Property(S): " name " = ") + 1); found = 1 }
    END { if (found) print value; else print "<unset>" }' "$QM_PKG_LOG.txt"
}

QM_PKG_DEFERRED="InstallDrivers InstallDriversAsPnP RestartExplorer StartClient"
QM_PKG_TYPE51="SetDriverFolderForNewInstall SetInstallDriversData SetInstallDriversAsPnPData SetRestartExplorerData SetStartClientData"

# Result of one action's run: "0" (the log's "Return value 1"), "1603" ("Return value 0"), or
# "not run". Wine's log records success or failure only; setupactions returns only 0 and 1603.
qm_pkg_result() {
  local action=$1 where=sequence value
  case " $QM_PKG_DEFERRED " in *" $action "*) where=script ;; esac
  value=$(qm_pkg_action_runs | awk -v a="$action" -v w="$where" '$1 == a && $2 == w { v = $3 } END { print v }')
  case $value in
    1) echo 0 ;;
    0) echo 1603 ;;
    '') echo "not run" ;;
    *) echo "log value $value" ;;
  esac
}

qm_pkg_report_actions() {
  qm_pkg_say "   Actions (from the verbose log; its \"Return value 1\" is result 0, \"Return value 0\" a failure, 1603 from setupactions):"
  local action input result
  for action in $QM_PKG_TYPE51; do
    result=$(qm_pkg_result "$action")
    [ "$result" = "not run" ] && continue
    printf '     %-29s type 51    sets %s\n' "$action" "$(qm_pkg_type51_target "$action")"
  done
  for action in TestDrivers StopClient InstallDrivers InstallDriversAsPnP RestartExplorer StartClient CheckQuillmereRegistry; do
    result=$(qm_pkg_result "$action")
    case $action in
      TestDrivers) input="APPDIR = \"$(qm_pkg_property APPDIR)\"" ;;
      StopClient | CheckQuillmereRegistry) input="(no property)" ;;
      *) input="CustomActionData = \"$(qm_pkg_custom_action_data "$action")\"" ;;
    esac
    case $result in
      0) result="result 0 (ERROR_SUCCESS)" ;;
      1603) result="result 1603 (ERROR_INSTALL_FAILURE)" ;;
    esac
    if [ "$result" = "not run" ]; then
      printf '     %-29s %-10s not run\n' "$action" "$(qm_pkg_kind "$action")"
    else
      printf '     %-29s %-10s %-52s %s\n' "$action" "$(qm_pkg_kind "$action")" "$input" "$result"
    fi
  done
  printf '     final properties: INSTALLDRIVER = "%s", REBOOT = "%s"\n' \
    "$(qm_pkg_property INSTALLDRIVER)" "$(qm_pkg_property REBOOT)"
}

qm_pkg_kind() {
  case " $QM_PKG_DEFERRED " in *" $1 "*) echo deferred ;; *) echo immediate ;; esac
}

qm_pkg_type51_target() {
  case $1 in
    SetDriverFolderForNewInstall) echo "INSTALLDRIVER = \"$QM_PKG_APPDIR\"" ;;
    SetInstallDriversData) echo "CustomActionData of InstallDrivers = \"$(qm_pkg_custom_action_data InstallDrivers)\"" ;;
    SetInstallDriversAsPnPData) echo "CustomActionData of InstallDriversAsPnP = \"$(qm_pkg_custom_action_data InstallDriversAsPnP)\"" ;;
    SetRestartExplorerData) echo 'CustomActionData of RestartExplorer = "NO"' ;;
    SetStartClientData) echo 'CustomActionData of StartClient = "NO"' ;;
  esac
}

# A deferred action's CustomActionData is the property named after it, set by its type-51 action.
qm_pkg_custom_action_data() {
  local value
  value=$(qm_pkg_property "$1")
  [ "$value" = "<unset>" ] && value=
  printf '%s' "$value"
}

# --- what the stand-ins saw ----------------------------------------------------------------------

QM_PKG_STOP_BYTES='0C 00 00 00 20 4E 00 00 00 00 00 00 00'
QM_PKG_START_BYTES='0C 00 00 00 6C 4E 00 00 00 00 00 00 00'

qm_pkg_report_client() {
  QM_PKG_SEEN_CLIENT=$(qm_pkg_new_lines 1 "$QM_PKG_CLIENT_LOG")
  QM_PKG_SEEN_LAUNCH=$(qm_pkg_new_lines 2 "$QM_PKG_LAUNCH_LOG")
  qm_pkg_say "   Client stand-in (running client and its agents):"
  if [ -z "$QM_PKG_SEEN_CLIENT" ]; then
    qm_pkg_say "     (nothing received)"
  else
    sed -e "s/bytes=$QM_PKG_STOP_BYTES/StopCommand  (bytes $QM_PKG_STOP_BYTES)/" \
        -e "s/bytes=$QM_PKG_START_BYTES/StartCommand (bytes $QM_PKG_START_BYTES)/" \
        -e 's/^received pipe=/received on /' -e 's/^/     /' <<<"$QM_PKG_SEEN_CLIENT"
  fi
  qm_pkg_say "   Client program launched by the installer (ExePath):"
  if [ -z "$QM_PKG_SEEN_LAUNCH" ]; then
    qm_pkg_say "     (no launch)"
  else
    sed -e 's/^launch args=\(.*\) show=\([^ ]*\) cmdline=\(.*\)$/     launched: \3  (arguments "\1", show command \2)/' <<<"$QM_PKG_SEEN_LAUNCH"
  fi
}

qm_pkg_report_driver() {
  QM_PKG_SEEN_DRIVER=$(qm_pkg_new_lines 3 "$QM_PKG_DRIVER_LOG")
  QM_PKG_REBOOT_VALUE=$(qm_pkg_wine reg query "$QM_PKG_HKLM" /v Reboot | awk '$1 == "Reboot" { print $2, $3 }')
  qm_pkg_say "   Driver stand-in (Bin\\cbfsinst.dll calls):"
  if [ -z "$QM_PKG_SEEN_DRIVER" ]; then
    qm_pkg_say "     (no call)"
  else
    qm_pkg_decode_driver_calls <<<"$QM_PKG_SEEN_DRIVER"
  fi
  printf '     "Reboot" under HKLM\\SOFTWARE\\Quillmere (32-bit view): %s\n' "${QM_PKG_REBOOT_VALUE:-<absent>}"
  if [ "$(qm_pkg_result CheckQuillmereRegistry)" = 0 ]; then
    if [ "$(qm_pkg_property REBOOT)" = force ]; then
      qm_pkg_say '     decision: a reboot is recorded, so CheckQuillmereRegistry set REBOOT = "force"'
      qm_pkg_say "     (Wine's msiexec does not act on REBOOT=force; Windows would restart at the end of the run,"
      qm_pkg_say "      or with /norestart end it with 3010)"
    else
      qm_pkg_say '     decision: no reboot recorded, so CheckQuillmereRegistry set INSTALLDRIVER = "NO"'
    fi
  fi
}

# The stand-in's call log, one line per call, with what each status answer means against the
# thresholds (module 0x00000001: 3.2.119.300, module 0x00010000: 3.2.117.197).
qm_pkg_decode_driver_calls() {
  awk -F'\t' '
    function hex(text,   i, value) {
      value = 0
      text = tolower(substr(text, 3))
      for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    function field(name,   i) {
      for (i = 2; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
      return ""
    }
    function dotted(high, low) {
      return int(high / 65536) "." (high % 65536) "." int(low / 65536) "." (low % 65536)
    }
    $1 == "GetModuleStatusW" {
      module = field("module")
      if (field("return") == "0") meaning = "query failed"
      else if (field("installed") == "0") meaning = "not installed"
      else {
        high = hex(field("high")); low = hex(field("low"))
        if (module == "0x00000001") { th = hex("0x00030002"); tl = hex("0x0077012C") } else { th = hex("0x00030002"); tl = hex("0x007500C5") }
        meaning = dotted(high, low) ((high < th || (high == th && low < tl)) ? ", older than " dotted(th, tl) " (outdated)" : " (current)")
      }
      printf "     GetModuleStatusW module %s -> %s\n", module, meaning
      next
    }
    $1 == "InstallW" {
      result = field("result")
      printf "     InstallW %s pnp=%s modules=%s -> return %s, result word %s%s\n", field("package"), field("pnp"),
        field("modules"), field("return"), result, (result ~ /^0x/ && hex(result) % 2 == 1) ? " (reboot needed)" : ""
      next
    }
    { print "     " $0 }'
}

qm_pkg_report_shell() {
  QM_PKG_SEEN_SHELL=$(qm_pkg_new_lines 4 "$QM_PKG_SHELL_LOG")
  QM_PKG_SHELLS_NOW=$(qm_pkg_shell_pids | xargs)
  qm_pkg_say "   Shell stand-in (C:\\windows\\explorer.exe):"
  if [ -z "$QM_PKG_SEEN_SHELL" ]; then
    qm_pkg_say "     (nothing happened to the shell)"
  else
    awk '$3 == "start" { line = $0; sub(/^[^ ]+ [^ ]+ start /, "", line); print "     shell " $1 " started: " line }
         $3 == "window" { print "     shell " $1 ": " $6 " (wParam " $7 ", lParam " $8 ") reached its window of class " $5 }
         $3 == "thread" && $5 == "WM_QUIT" { print "     shell " $1 ": thread WM_QUIT reached thread " $4 }
         $3 == "exit" { line = $0; sub(/^[^ ]+ [^ ]+ exit /, "", line); print "     shell " $1 " ended (" line "), " $2 " ms after its start" }' \
      <<<"$QM_PKG_SEEN_SHELL"
  fi
  printf '     shell processes now: %s\n' "${QM_PKG_SHELLS_NOW:-none}"
  if wine reg query "$QM_PKG_MARKER_KEY\\StartupHasBeenRun" >/dev/null 2>&1; then
    printf '     startup marker: %s\\StartupHasBeenRun exists\n' "$QM_PKG_MARKER_KEY"
  else
    printf '     startup marker: %s\\StartupHasBeenRun absent\n' "$QM_PKG_MARKER_KEY"
  fi
}

qm_pkg_report() {
  qm_pkg_report_actions
  qm_pkg_report_client
  qm_pkg_report_driver
  qm_pkg_report_shell
  qm_pkg_say "   Expected effects:"
}

# --- expectations shared by the steps ------------------------------------------------------------

qm_pkg_expect_result() {
  qm_pkg_expect "$1 ran and returned $2" qm_pkg_equal "$(qm_pkg_result "$1")" "$2"
}
qm_pkg_expect_not_run() {
  qm_pkg_expect "$1 did not run" qm_pkg_equal "$(qm_pkg_result "$1")" "not run"
}
qm_pkg_expect_property() {
  qm_pkg_expect "$1 = \"$2\"" qm_pkg_equal "$(qm_pkg_property "$1")" "$2"
}

qm_pkg_marker_exists() { wine reg query "$QM_PKG_MARKER_KEY\\StartupHasBeenRun" >/dev/null 2>&1; }
qm_pkg_marker_clear() { wine reg delete "$QM_PKG_MARKER_KEY" /f >/dev/null 2>&1 || true; }

# The shell that ran before the step ended on the close request, `restarts` shells were started
# one after the other (each but the last ended again), the last one runs now, and the marker
# was written.
qm_pkg_expect_shell_restarted() {
  local old=$1 restarts=${2:-1} started ended last
  qm_pkg_expect "the shell $old received WM_ENDSESSION (wParam 0, lParam 1)" \
    qm_pkg_equal "$(awk -v p="$old" '$1 == p && $3 == "window" && $6 == "WM_ENDSESSION" && $7 == "0" && $8 == "1"' \
      <<<"$QM_PKG_SEEN_SHELL" | wc -l)" 1
  started=$(awk '$3 == "start" { print $1 }' <<<"$QM_PKG_SEEN_SHELL" | xargs)
  ended=$(awk '$3 == "exit" { print $1 }' <<<"$QM_PKG_SEEN_SHELL" | xargs)
  last=${started##* }
  qm_pkg_expect "$restarts new shell(s) started (pids: ${started:-none})" qm_pkg_equal "$(wc -w <<<"$started")" "$restarts"
  qm_pkg_expect "the shells that ended: $old and every new one but the last (${ended:-none})" \
    qm_pkg_equal "$ended" "$(awk '{ line = $0; NF = NF - 1; print $0 }' <<<"$old $started")"
  qm_pkg_expect "exactly the last new shell runs now ($last)" qm_pkg_equal "$QM_PKG_SHELLS_NOW" "$last"
  qm_pkg_expect "the startup marker $QM_PKG_MARKER_KEY\\StartupHasBeenRun exists" qm_pkg_marker_exists
  QM_PKG_SHELL_PID=$last
}

qm_pkg_expect_shell_untouched() {
  qm_pkg_expect "the shell was left alone (no message, no new shell)" qm_pkg_equal "$QM_PKG_SEEN_SHELL" ""
  qm_pkg_expect "the shell $QM_PKG_SHELL_PID still runs" qm_pkg_equal "$QM_PKG_SHELLS_NOW" "$QM_PKG_SHELL_PID"
  qm_pkg_expect "no startup marker was written" eval '! qm_pkg_marker_exists'
}

qm_pkg_expect_client_stopped() {
  local expected
  expected=$(printf '%s\n' "received pipe=\\\\.\\pipe\\QMSRVQuillmereAgent bytes=$QM_PKG_STOP_BYTES" "mutex released" \
    "received pipe=\\\\.\\pipe\\QMSRVQuillmereRestoreAgent bytes=$QM_PKG_STOP_BYTES" "exit")
  qm_pkg_expect "the client got StopCommand ($QM_PKG_STOP_BYTES) on the agent pipe, released its mutex, got StopCommand on the restore agent pipe and ended, in this order" \
    qm_pkg_equal "$QM_PKG_SEEN_CLIENT" "$expected"
  qm_pkg_expect "the client program is gone" eval '! qm_pkg_client_running'
}

qm_pkg_expect_launched() {
  qm_pkg_expect "the client program was launched once, as ExePath with \"/upgrade\", shown normally (SW_SHOWNORMAL)" \
    qm_pkg_equal "$QM_PKG_SEEN_LAUNCH" "launch args=/upgrade show=1 cmdline=\"$QM_PKG_EXEPATH\" /upgrade"
}

# `qm_pkg_expect_driver_installed <probes> <pnp> <result word>`: the library loaded from the
# install folder's Bin answered `probes` status queries and took one install.
qm_pkg_expect_driver_installed() {
  local probes=$1 pnp=$2 result=$3
  qm_pkg_expect "every call went to ${QM_PKG_APPDIR}Bin\\cbfsinst.dll" \
    qm_pkg_equal "$(grep -vcF $'\tdll='"${QM_PKG_APPDIR}"$'Bin\\cbfsinst.dll\t' <<<"$QM_PKG_SEEN_DRIVER")" 0
  qm_pkg_expect "$probes status queries for \"QuillmereDRV\"" \
    qm_pkg_equal "$(grep -F $'GetModuleStatusW\t' <<<"$QM_PKG_SEEN_DRIVER" | grep -cF $'\tproduct=QuillmereDRV\t')" "$probes"
  qm_pkg_expect "InstallW ran once: package Bin\\cbfs.cab, pnp=$pnp, modules=0x00030001, result word $result" \
    qm_pkg_equal "$(grep -F $'InstallW\t' <<<"$QM_PKG_SEEN_DRIVER" | grep -F "package=${QM_PKG_APPDIR}Bin\\cbfs.cab" \
      | grep -F $'product=QuillmereDRV\t' | grep -F $'pnp='"$pnp"$'\t' | grep -F $'modules=0x00030001\t' \
      | grep -F $'return=1\t' | grep -cF "result=$result")" 1
  qm_pkg_expect "no other install" qm_pkg_equal "$(grep -cF $'InstallW\t' <<<"$QM_PKG_SEEN_DRIVER")" 1
  # The stand-in records a successful install in its state file, so a later probe finds it current.
  qm_pkg_expect "the stand-in's record: one install, both modules installed and current (3.2.120.0, 3.2.118.0)" \
    qm_pkg_equal "$(tr -d '\r' <"$QM_PKG_DRIVER_INI" | grep -E '^(module[12]\.|install\.count=)' | sort | xargs)" \
    "install.count=0x00000001 module1.high=0x00030002 module1.installed=0x00000001 module1.low=0x00780000 module2.high=0x00030002 module2.installed=0x00000001 module2.low=0x00760000"
}

# --- the lifecycle -----------------------------------------------------------------------------

qm_pkg_step_install() {
  qm_pkg_say ""
  qm_pkg_say "== Step 1: install 1.0.0 (fresh; no client running; the stand-in shell runs and ends only on a thread WM_QUIT)"
  qm_pkg_marker_clear
  local shell=$QM_PKG_SHELL_PID
  qm_pkg_msiexec 1-install /i "$(winepath -w "$QM_PKG_MSI_OLD")"
  qm_pkg_settle 2 "$QM_PKG_LAUNCH_LOG" 1
  qm_pkg_report
  qm_pkg_expect "msiexec exit code 0" qm_pkg_equal "$QM_PKG_EXIT" 0
  qm_pkg_expect_exepath
  qm_pkg_expect_not_run TestDrivers
  qm_pkg_expect_result StopClient 0
  qm_pkg_expect "StopClient found no client: nothing was received" qm_pkg_equal "$QM_PKG_SEEN_CLIENT" ""
  qm_pkg_expect "InstallDrivers got the install folder \"$QM_PKG_APPDIR\"" qm_pkg_equal "$(qm_pkg_custom_action_data InstallDrivers)" "$QM_PKG_APPDIR"
  qm_pkg_expect_result InstallDrivers 0
  qm_pkg_expect_not_run InstallDriversAsPnP
  qm_pkg_expect_driver_installed 1 0 0x00000000
  qm_pkg_expect "\"Reboot\" = 0" qm_pkg_equal "$QM_PKG_REBOOT_VALUE" "REG_DWORD 0x0"
  qm_pkg_expect_result CheckQuillmereRegistry 0
  qm_pkg_expect_property INSTALLDRIVER NO
  qm_pkg_expect_property REBOOT "<unset>"
  qm_pkg_expect_result RestartExplorer 0
  # The close request reaches every top-level window: the stand-in's own and the IME window
  # that Wine gives its GUI thread.
  qm_pkg_expect "the first shell ignored the close request (WM_QUIT on its windows), then the quit stage's thread WM_QUIT reached its main thread and it ended" \
    qm_pkg_equal "$(awk -v p="$shell" '$1 == p && (($3 == "window" && $6 == "WM_QUIT") || ($3 == "thread" && $5 == "WM_QUIT") || $3 == "exit") { print $3, $4, $5 }' \
      <<<"$QM_PKG_SEEN_SHELL" | xargs)" "window 0 QmShellStandin window 0 IME thread 0 WM_QUIT exit thread WM_QUIT"
  qm_pkg_expect_shell_restarted "$shell"
  qm_pkg_expect_result StartClient 0
  qm_pkg_expect_launched
}

qm_pkg_step_maintenance() {
  qm_pkg_say ""
  qm_pkg_say "== Step 2: maintenance run of 1.0.0 with DRIVERASPNP=1 (the client runs; the driver was removed)"
  qm_pkg_progress "starting the client stand-in as the user's running client (cache pipe \"$QM_PKG_CACHE\")"
  qm_pkg_expect "the client stand-in is up" qm_pkg_client_start
  qm_pkg_progress "clearing the driver stand-in's record: the driver is not installed any more"
  printf 'install.result=0\n' >"$QM_PKG_DRIVER_INI"
  qm_pkg_marker_clear
  qm_pkg_msiexec 2-maintenance /i "$(winepath -w "$QM_PKG_MSI_OLD")" DRIVERASPNP=1
  qm_pkg_settle 1 "$QM_PKG_CLIENT_LOG" 1
  qm_pkg_report
  qm_pkg_expect "msiexec exit code 0" qm_pkg_equal "$QM_PKG_EXIT" 0
  qm_pkg_expect_not_run StopClient
  qm_pkg_expect_result TestDrivers 0
  qm_pkg_expect "TestDrivers set INSTALLDRIVER: InstallDriversAsPnP got \"$QM_PKG_APPDIR\"" \
    qm_pkg_equal "$(qm_pkg_custom_action_data InstallDriversAsPnP)" "$QM_PKG_APPDIR"
  qm_pkg_expect_not_run InstallDrivers
  qm_pkg_expect_result InstallDriversAsPnP 0
  qm_pkg_expect_driver_installed 2 1 0x00000000
  qm_pkg_expect "\"Reboot\" = 0" qm_pkg_equal "$QM_PKG_REBOOT_VALUE" "REG_DWORD 0x0"
  qm_pkg_expect_property INSTALLDRIVER NO
  qm_pkg_expect_property REBOOT "<unset>"
  qm_pkg_expect_result RestartExplorer 0
  qm_pkg_expect "RestartExplorer got no \"NO\" (maintenance)" qm_pkg_equal "$(qm_pkg_custom_action_data RestartExplorer)" ""
  qm_pkg_expect_shell_untouched
  qm_pkg_expect_result StartClient 0
  qm_pkg_expect "the running client was signalled: StartCommand ($QM_PKG_START_BYTES) on \\\\.\\pipe\\QMSRV$QM_PKG_CACHE" \
    qm_pkg_equal "$QM_PKG_SEEN_CLIENT" "received pipe=\\\\.\\pipe\\QMSRV$QM_PKG_CACHE bytes=$QM_PKG_START_BYTES"
  qm_pkg_expect "nothing was launched" qm_pkg_equal "$QM_PKG_SEEN_LAUNCH" ""
  qm_pkg_expect "the client still runs" qm_pkg_client_running
}

qm_pkg_step_broken_library() {
  qm_pkg_say ""
  qm_pkg_say "== Step 3: maintenance run with a vendor library that lacks GetModuleStatusW (the client runs)"
  qm_pkg_progress "replacing Bin\\cbfsinst.dll by the stand-in built without GetModuleStatusW"
  local library="$QM_PKG_APPDIR_UNIX/Bin/cbfsinst.dll"
  cp "$library" "$QM_PKG_RUN/cbfsinst.dll.good"
  cp "$QM_PKG_BIN/cbfsinst_nostatus.dll" "$library"
  local shell=$QM_PKG_SHELL_PID
  qm_pkg_msiexec 3-broken-library /i "$(winepath -w "$QM_PKG_MSI_OLD")"
  cp "$QM_PKG_RUN/cbfsinst.dll.good" "$library"
  qm_pkg_report
  qm_pkg_expect "msiexec failed: exit code 1603 cut to 8 bits (67)" qm_pkg_equal "$QM_PKG_EXIT" 67
  qm_pkg_expect_result TestDrivers 1603
  qm_pkg_expect "the installation stopped there: no deferred action ran" \
    qm_pkg_equal "$(qm_pkg_result InstallDrivers)$(qm_pkg_result RestartExplorer)$(qm_pkg_result StartClient)" "not runnot runnot run"
  qm_pkg_expect_not_run CheckQuillmereRegistry
  qm_pkg_expect "the client heard nothing and still runs" eval '[ -z "$QM_PKG_SEEN_CLIENT" ] && qm_pkg_client_running'
  qm_pkg_expect "the shell was left alone" qm_pkg_equal "$QM_PKG_SHELLS_NOW" "$shell"
  qm_pkg_expect "1.0.0 is still registered" qm_pkg_equal "$(qm_pkg_installed_versions)" "1.0.0"
}

qm_pkg_step_upgrade() {
  qm_pkg_say ""
  qm_pkg_say "== Step 4: upgrade to 1.1.0 (the client runs; the installed driver is outdated and its install needs a reboot)"
  qm_pkg_progress "the driver stand-in now reports module 0x00000001 at 3.2.100.0 (below 3.2.119.300) and an install that needs a reboot"
  printf '%s\n' module1.installed=1 module1.high=0x00030002 module1.low=0x00640000 \
    module2.installed=1 module2.high=0x00030002 module2.low=0x00760000 install.result=1 >"$QM_PKG_DRIVER_INI"
  qm_pkg_marker_clear
  local shell=$QM_PKG_SHELL_PID
  qm_pkg_msiexec 4-upgrade /i "$(winepath -w "$QM_PKG_MSI_NEW")"
  qm_pkg_settle 2 "$QM_PKG_LAUNCH_LOG" 1
  qm_pkg_report
  qm_pkg_expect "msiexec exit code 0" qm_pkg_equal "$QM_PKG_EXIT" 0
  qm_pkg_expect "1.0.0 was removed, 1.1.0 is registered" qm_pkg_equal "$(qm_pkg_installed_versions)" "1.1.0"
  qm_pkg_expect_exepath
  qm_pkg_expect_result StopClient 0
  qm_pkg_expect_client_stopped
  qm_pkg_expect_result TestDrivers 0
  qm_pkg_expect "TestDrivers set INSTALLDRIVER: InstallDrivers got \"$QM_PKG_APPDIR\"" \
    qm_pkg_equal "$(qm_pkg_custom_action_data InstallDrivers)" "$QM_PKG_APPDIR"
  qm_pkg_expect_result InstallDrivers 0
  qm_pkg_expect_driver_installed 2 0 0x00000001
  qm_pkg_expect "\"Reboot\" = 1" qm_pkg_equal "$QM_PKG_REBOOT_VALUE" "REG_DWORD 0x1"
  qm_pkg_expect_result CheckQuillmereRegistry 0
  qm_pkg_expect_property REBOOT force
  qm_pkg_expect "INSTALLDRIVER kept the folder (CheckQuillmereRegistry set REBOOT instead)" \
    qm_pkg_equal "$(qm_pkg_property INSTALLDRIVER)" "$QM_PKG_APPDIR"
  qm_pkg_expect_result RestartExplorer 0
  qm_pkg_say "   (Wine's RemoveExistingProducts removes 1.0.0 through MsiConfigureProductEx with \"REMOVE=ALL\" only,"
  qm_pkg_say "    without UPGRADINGPRODUCTCODE, so 1.0.0's own removal also runs StopClient and restarts the shell;"
  qm_pkg_say "    on Windows the UPGRADINGPRODUCTCODE conditions skip both: the shell is restarted once.)"
  qm_pkg_expect_shell_restarted "$shell" 2
  qm_pkg_expect_result StartClient 0
  qm_pkg_expect_launched
}

qm_pkg_step_uninstall() {
  qm_pkg_say ""
  qm_pkg_say "== Step 5: uninstall 1.1.0 (the client runs)"
  qm_pkg_progress "starting the client stand-in again"
  qm_pkg_expect "the client stand-in is up" qm_pkg_client_start
  qm_pkg_marker_clear
  local shell=$QM_PKG_SHELL_PID
  qm_pkg_msiexec 5-uninstall /x "$(winepath -w "$QM_PKG_MSI_NEW")"
  qm_pkg_report
  qm_pkg_expect "msiexec exit code 0" qm_pkg_equal "$QM_PKG_EXIT" 0
  qm_pkg_expect "no version is registered" qm_pkg_equal "$(qm_pkg_installed_versions)" ""
  qm_pkg_expect "the client program was removed" test ! -e "$QM_PKG_APPDIR_UNIX/QuillmereClient.exe"
  qm_pkg_expect "ExePath was removed" eval '! wine reg query "$QM_PKG_HKLM" /v ExePath >/dev/null 2>&1'
  qm_pkg_expect_result StopClient 0
  qm_pkg_expect_client_stopped
  qm_pkg_expect_not_run TestDrivers
  qm_pkg_expect "InstallDrivers got \"NO\" and did nothing" qm_pkg_equal "$(qm_pkg_custom_action_data InstallDrivers)" "NO"
  qm_pkg_expect_result InstallDrivers 0
  qm_pkg_expect "the vendor library was not loaded" qm_pkg_equal "$QM_PKG_SEEN_DRIVER" ""
  qm_pkg_expect_not_run CheckQuillmereRegistry
  qm_pkg_expect_result RestartExplorer 0
  qm_pkg_expect_shell_restarted "$shell"
  qm_pkg_expect_result StartClient 0
  qm_pkg_expect "StartClient got no \"NO\": nothing launched" qm_pkg_equal "$QM_PKG_SEEN_LAUNCH" ""
}

qm_pkg_expect_exepath() {
  qm_pkg_expect "ExePath = \"$QM_PKG_EXEPATH\" in the 32-bit view (HKLM\\Software\\Wow6432Node\\Quillmere)" qm_pkg_equal \
    "$(qm_pkg_wine reg query "$QM_PKG_HKLM" /v ExePath | awk '$1 == "ExePath" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }')" "$QM_PKG_EXEPATH"
  qm_pkg_expect "no ExePath in the 64-bit view" eval '! wine reg query "HKLM\\Software\\Quillmere" /v ExePath >/dev/null 2>&1'
}

# Product versions registered under the uninstall key, by our product name.
qm_pkg_installed_versions() {
  qm_pkg_wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
    | awk '/^HKEY/ { key = $0; name = ""; version = "" }
           $1 == "DisplayName" { $1 = ""; $2 = ""; sub(/^ +/, ""); name = $0 }
           $1 == "DisplayVersion" { version = $3 }
           name == "Quillmere Sample" && version != "" { print version; name = "" }' | sort | xargs
}

qm_pkg_lifecycle() {
  qm_pkg_say "== Preparing the prefix"
  qm_pkg_progress "the client's per-user registry: LastUsedUserName = \"$QM_PKG_USER\", its CacheName = \"$QM_PKG_CACHE\""
  wine reg add "$QM_PKG_HKCU" /v LastUsedUserName /t REG_SZ /d "$QM_PKG_USER" /f >/dev/null 2>&1
  wine reg add "$QM_PKG_HKCU\\Users\\$QM_PKG_USER" /v CacheName /t REG_SZ /d "$QM_PKG_CACHE" /f >/dev/null 2>&1
  qm_pkg_progress "replacing C:\\windows\\explorer.exe by the stand-in shell and starting it (Wine's desktop runs from system32)"
  qm_pkg_expect "the stand-in shell runs as C:\\windows\\explorer.exe" qm_pkg_shell_setup
  QM_PKG_SHELL_PID=$(qm_pkg_shell_pids | xargs)
  qm_pkg_say "   shell process: ${QM_PKG_SHELL_PID:-none}; marker key of this logon session: $QM_PKG_MARKER_KEY"
  qm_pkg_step_install
  qm_pkg_step_maintenance
  qm_pkg_step_broken_library
  qm_pkg_step_upgrade
  qm_pkg_step_uninstall
}

qm_pkg_cleanup() {
  [ -n "${QM_PKG_RUN:-}" ] || return 0
  # Before the prefix's state was saved, nothing was changed either.
  if [ -z "${QM_PKG_READY:-}" ]; then
    rm -rf "$QM_PKG_RUN"
    return 0
  fi
  local pid
  if qm_pkg_client_running; then
    pid=$(awk '/^ready pid=/ { sub(/^ready pid=/, ""); p = $1 } END { print p }' "$QM_PKG_CLIENT_LOG")
    [ -n "$pid" ] && wine taskkill /f /pid "$pid" >/dev/null 2>&1
    wait "$QM_PKG_CLIENT_JOB" 2>/dev/null || true
  fi
  # A run that stopped half-way leaves the product installed.
  if [ -n "$(qm_pkg_installed_versions)" ]; then
    wine msiexec /x "$(winepath -w "$QM_PKG_MSI_NEW")" /qn </dev/null >/dev/null 2>&1 || true
    wine msiexec /x "$(winepath -w "$QM_PKG_MSI_OLD")" /qn </dev/null >/dev/null 2>&1 || true
  fi
  for pid in $(qm_pkg_shell_pids); do
    wine "$QM_PKG_PROBE" end-shell "$pid" >/dev/null 2>&1 || true
  done
  if [ -n "$QM_PKG_SHELL_SAVED" ]; then
    cp "$QM_PKG_RUN/explorer.exe.wine" "$QM_PKG_SHELL_UNIX"
    rm -f "$QM_PKG_SHELL_LOG"
  fi
  rm -rf "$QM_PKG_APPDIR_UNIX"
  qm_pkg_marker_clear
  local name key
  for name in HKLM HKCU; do
    key=QM_PKG_$name
    wine reg delete "${!key}" /f >/dev/null 2>&1 || true
    if [ -f "$QM_PKG_RUN/saved-$name.reg" ]; then
      wine reg import "$(winepath -w "$QM_PKG_RUN/saved-$name.reg")" >/dev/null 2>&1 || true
    fi
  done
  if [ -n "${QM_PKG_KEEP_LOGS:-}" ]; then
    mkdir -p "$QM_PKG_KEEP_LOGS" && cp "$QM_PKG_RUN"/*.log "$QM_PKG_KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$QM_PKG_RUN"
}
