# The built-in template files, relative to this directory. Only the files listed here are
# embedded into the executable (core/gen/templates); add a new template file here, and to the
# list of expected names in core/gen/templates/test/expected_names.txt.
set(TOLVO_TEMPLATE_FILES
  default.yaml
)

# Files that go through configure_file(@ONLY) before they are embedded, so that build settings
# such as @TOLVO_LABEL_DOMAIN@ are put in; listed the same way.
set(TOLVO_TEMPLATE_CONFIGURED_FILES
)
