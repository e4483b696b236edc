// The values the agent itself adds to the kubelet's command line, checked as the kubelet reads
// them; `validate` and the bring-up (before any file is written from them) both refuse them.
#pragma once

#include "core/pkg/config/config.h"

namespace tolvo::config {

// Every fault of the values that the agent adds to the kubelet's switches: each "labels" and
// "taints" entry is one label or taint (a ',' would add more), "node_group" a label value, the
// DNS address the kubelet gets ("cluster.network.localdnsip" with node-local DNS, else
// "cluster.network.dnsip") one IP address and the cluster domain a DNS name. Each error names
// its key; none when all pass.
Error CheckAddedKubeletValues(const Config& c);

// A kubelet switch (its flag text) of the configuration key, as the kubelet reads it: the
// items of --node-labels and --register-with-taints, split at ',', must each be a label or a
// taint (utils::LabelListFault, utils::TaintListFault; an empty taint item is refused). None
// for any other switch.
Error CheckKubeletSwitch(std::string_view key, std::string_view text);

// The values only a master hands on, each fault naming its key: with node-local DNS the cluster
// DNS address, which the DNS add-on's Service and the node-local Corefile take unquoted, must
// be one IP address (without node-local DNS it is the kubelet's, checked above); and the API
// server's configured serving pair (CheckServingCertificatePair).
Error CheckMasterHandedOnValues(const Config& c);

// The API server's configured serving pair ("extras.kubernetes.api_server.cert" and ".key"):
// both set or neither. One without the other is an error that names both keys: the API server
// would get the configured certificate beside a key made for another one.
Error CheckServingCertificatePair(const Config& c);

}  // namespace tolvo::config
