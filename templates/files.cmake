# The built-in template files, relative to this directory. Only the files listed here are
# embedded into the executable (core/gen/templates); add a new template file here, and to the
# list of expected names in core/gen/templates/test/expected_names.txt.
set(TOLVO_TEMPLATE_FILES
  default.yaml
  cluster_config_dir/audit-policy.yaml
  kubelet/kubeconfig
  manifests-master/cert-updater.manifest
  manifests-master/etcd.manifest
  manifests-master/kube-addon-manager.manifest
  manifests-master/label-master.manifest
  manifests-master/master.manifest
  manifests/k8s-api-haproxy.manifest
  manifests/kube-proxy.manifest
  manifests/node-name-reporter.manifest
  manifests/nvidia-device-plugin.manifest
  safe_config_dir/instance/azure.json
  safe_config_dir/instance/gce.conf
  safe_config_dir/instance/vsphere.conf
  setup/etc/NetworkManager/conf.d/70-tolvo.conf
  setup/etc/default/tolvo
  setup/etc/init/tolvo-kubelet.conf
  setup/etc/init/tolvo-seeder.conf
  setup/etc/init/tolvo.conf
  setup/etc/logrotate.d/allvarlogs
  setup/etc/network/if-pre-up.d/tolvo
  setup/etc/sysctl.d/70-tolvo-settings.conf
  setup/etc/systemd/system/docker.service.d/70-tolvo-override.conf
  setup/etc/systemd/system/iscsid.service.d/70-tolvo-override.conf
  setup/etc/systemd/system/tolvo-kubelet.service
  setup/etc/systemd/system/tolvo-seeder.service
  setup/etc/systemd/system/tolvo.service
  setup/etc/tolvo/daemon.bootstrap.bare.yaml
  setup/etc/tolvo/daemon.sample.yaml
  setup/opt/tolvo/bin/safe-format-and-mount.sh
  setup/usr/libexec/oci/hooks.d/nvidia
  var_lib_dir/tolvo/api-proxy/haproxy.cfg
)

# Files that go through configure_file(@ONLY) before they are embedded, so that build settings
# such as @TOLVO_LABEL_DOMAIN@ are put in; listed the same way.
set(TOLVO_TEMPLATE_CONFIGURED_FILES
)
