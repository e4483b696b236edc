# The built-in template files, relative to this directory. Only the files listed here are
# embedded into the executable (core/gen/templates); add a new template file here, and to the
# list of expected names in core/gen/templates/test/expected_names.txt.
set(TOLVO_TEMPLATE_FILES
  default.yaml
)
