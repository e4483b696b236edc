#!/usr/bin/env bash
# Runs `scripts/run-main --quick` over the built executable and checks its summary: every step
# of the sandboxed master ok, in order, and the logs where the summary says. Skips (77) where
# the sandbox cannot be built (not root, no namespaces).
set -u
tolvo=$1
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/scripts/sandbox.sh"
sandbox_check || { echo "SKIP: $sandbox_why"; exit 77; }
logs=$(mktemp -d /tmp/run-main-test-XXXXXX)
trap 'rm -rf "$logs"' EXIT
out=$(RUN_MAIN_LOGS=$logs bash "$here/scripts/run-main" --quick "$(dirname "$tolvo")" 2>&1)
status=$?

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
[ "$status" -eq 0 ] && ok || fail "run-main ended with $status"
want=("seeder setup" "seeder started by its unit" "agent build installed, its setup run" "agent started by the seeder"
  "cluster secrets generated and installed" "static pods rendered, kubelet started" "status document of the seeder"
  "status document of the agent" "agent and seeder stopped")
got=$(grep -E '^  (ok|FAIL) ' <<<"$out" | cut -c8-47 | sed 's/ *$//')
if [ "$got" = "$(printf '%s\n' "${want[@]}")" ]; then ok; else fail "steps differ"; diff <(printf '%s\n' "${want[@]}") <(echo "$got"); fi
[ "$(grep -c '^  ok ' <<<"$out")" -eq ${#want[@]} ] && ok || fail "not every step is ok"
grep -qx "Summary: ${#want[@]} steps ok, 0 failed" <<<"$out" && ok || fail "summary line"
grep -qxF "Logs in $logs:" <<<"$out" && ok || fail "logs line"
for f in tolvo-seeder.log tolvo.log seeder-setup.log setup.log calls.log status-agent.yaml status-seeder.yaml; do
  [ -s "$logs/$f" ] && ok || fail "no $f in the logs"
done
# The quick mode prints no configuration and no status document.
if grep -q "^--- " <<<"$out"; then fail "quick mode printed documents"; else ok; fi
if [ "$failed" -ne 0 ]; then echo "$out"; tail -30 "$logs/tolvo.log" 2>/dev/null; fi
echo "run-main e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
