# Hostile configuration inputs for `tolvo validate`, shared by the test (validate_test.sh) and
# the benchmark (bench/hostile/run.sh). Source it, then for each name of HOSTILE_CASES call
#   hostile_case NAME DIR EXAMPLE
# which writes the case's files under DIR (an empty directory) from the example configuration
# and sets CASE_CONFIG (the --config argument), CASE_STATUS (the status `validate` must end
# with) and CASE_TEXT (a text its standard output must hold: the exact error, or a value that
# shows how the input was read).
HOSTILE_CASES=(named-pipe directory oversized nul-byte self-doubling nested-ranges case-clash
  archive-names template-source many-values sparse-extension aliased-scalar)
HOSTILE_ARCHIVES=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../testing/hostiletgz/archives" && pwd)

#
# Every configuration that may load is the example written by tolvo-test-config (the path in
# TOLVO_TEST_CONFIG), so that the host paths it names lie in DIR; the hostile part is appended
# to that text or replaces it.
hostile_case() {
  local name=$1 dir=$2 example=$3
  : "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
  CASE_CONFIG=$dir/daemon.yaml
  CASE_STATUS=2
  "$TOLVO_TEST_CONFIG" "$dir" "$dir/base.yaml" <"$example" || return 1
  case $name in
    named-pipe)  # opening it would wait for a writer for ever
      mkfifo "$CASE_CONFIG"
      CASE_TEXT="$CASE_CONFIG: not a regular file (named pipe)" ;;
    directory)
      mkdir "$CASE_CONFIG"
      CASE_TEXT="$CASE_CONFIG: not a regular file (directory)" ;;
    oversized)  # sparse: the size without the space
      cp "$dir/base.yaml" "$CASE_CONFIG"
      truncate -s $(((64 << 20) + 1)) "$CASE_CONFIG"
      CASE_TEXT="$CASE_CONFIG: larger than the limit of 67108864 bytes" ;;
    nul-byte)
      printf 'cluster:\n  name: a\0b\n' >"$CASE_CONFIG"
      CASE_TEXT="$CASE_CONFIG: yaml: line 2: column 10: control character U+0000 is not allowed" ;;
    self-doubling)  # 16 bytes that print the whole settings twice on every pass
      { cat "$dir/base.yaml"; echo "location: '{{\$}}{{\$}}'"; } >"$CASE_CONFIG"
      CASE_TEXT='Configuration value of "location" cannot be expanded: expands to more than 1048576 bytes' ;;
    nested-ranges)
      { cat "$dir/base.yaml"; echo "location: '{{range \$}}{{range \$}}{{range \$}}{{range \$}}.{{end}}{{end}}{{end}}{{end}}'"; } >"$CASE_CONFIG"
      CASE_TEXT='Configuration value of "location" cannot be expanded: takes more than 1000000 steps to expand' ;;
    template-source)  # 1 MiB of actions in one value: refused before it is parsed
      { cat "$dir/base.yaml"; python3 -c "print(\"location: '\" + '{{.a}}' * 174763 + \"'\")"; } >"$CASE_CONFIG"
      CASE_TEXT='Configuration value of "location" cannot be expanded: holds more than 1048576 bytes of template source' ;;
    many-values)  # 2,000 values, each well under the bound of one expansion: the load's ends them
      { cat "$dir/base.yaml"; echo "lst: [$(seq -s, 0 599)]"
        seq -f '%04g' 0 1999 | awk '{ printf "k%s: '"'"'{{range .lst}}{{range $.lst}}{{end}}{{end}}'"'"'\n", $1 }'; } >"$CASE_CONFIG"
      CASE_TEXT='Configuration value of "k0044" cannot be expanded: expansions take more than 32000000 steps in all' ;;
    sparse-extension)  # 124 bytes that declare a file of 1 TiB, all holes but one byte
      cp "$dir/base.yaml" "$CASE_CONFIG"
      mkdir -p "$dir/extensions"
      cp "$HOSTILE_ARCHIVES/sparse-gnu.tgz" "$dir/extensions/sparse.tgz"
      CASE_TEXT="Cannot process file \"$dir/extensions/sparse.tgz\" as tar.gz encoded while loading template overrides: the archive's entry \"./big.crt\" is a sparse file; sparse files are not read" ;;
    aliased-scalar)  # a 1 MB scalar aliased 3,000 times: 1 MB that would copy 3 GB
      { cat "$dir/base.yaml"; echo "big: &big $(head -c 1000000 /dev/zero | tr '\0' x)"
        echo "big_copies:"; yes -- '- *big' | head -n 3000; } >"$CASE_CONFIG"
      # Refused at the fifth alias, the one past 4 MiB.
      CASE_TEXT="$CASE_CONFIG: yaml: line $(($(grep -c '' "$dir/base.yaml") + 7)): document contains excessive aliasing: its aliases copy more than 4194304 bytes" ;;
    case-clash)  # keys are read without case: one key given twice, refused with both lines
      { cat "$dir/base.yaml"; printf 'Node_Group: first\nnode_group: later\n'; } >"$CASE_CONFIG"
      local first given
      first=$(($(grep -c '' "$dir/base.yaml") + 1))
      given=$(grep -n '^node_group:' "$dir/base.yaml" | head -n1 | cut -d: -f1)
      CASE_STATUS=2
      # A key is reported once, from its first spelling: the line of its first repetition, and
      # how often it is given.
      if [ -n "$given" ]; then
        CASE_TEXT="yaml: line $first: key \"Node_Group\" is given more than once in its mapping (first as \"node_group\" on line $given; 3 times)"
      else
        CASE_TEXT="yaml: line $((first + 1)): key \"node_group\" is given more than once in its mapping (first as \"Node_Group\" on line $first)"
      fi ;;
    archive-names)  # names with a leading "/" and ".." above the top are cleaned
      cp "$dir/base.yaml" "$CASE_CONFIG"
      mkdir -p "$dir/extensions"
      python3 - "$dir/extensions/names.tar.gz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.USTAR_FORMAT) as t:
    for name, data in (("/templates/default.yaml", b"from_absolute_name: yes\n"),
                       ("templates/../../templates/manifests/x.manifest", b"x")):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY
      CASE_STATUS=0
      CASE_TEXT="from_absolute_name: true" ;;
    *) echo "hostile_case: unknown case $name" >&2; return 1 ;;
  esac
}
