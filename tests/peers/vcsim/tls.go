package main

import "crypto/tls"

type tlsConfig = tls.Config
