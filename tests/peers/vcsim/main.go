// A vSphere simulator for the tests: govmomi's simulator (the VPX model: datacenter DC0,
// datastore LocalDS_0, virtual machines DC0_H0_VM0 ...) served on 127.0.0.1.
//
// It prints one JSON line on standard output once it serves:
//   {"url":"http://127.0.0.1:PORT/sdk","datacenter":"DC0","datastore":"LocalDS_0","vm_uuid":"...","vm_name":"..."}
// and ends by itself after -lifetime, or when its standard input closes.
//
// Test controls beside the simulator's own paths:
//   POST /tolvo-test/expire-next  the next /sdk or /folder request that carries a session
//                                 cookie finds its session ended (a Logout with that cookie
//                                 runs first); with ?times=N, the next N such requests
//   GET  /tolvo-test/logins       the number of Login requests served so far
//   POST /tolvo-test/stall?method=M&ms=N&times=K
//                                 the next K SOAP requests of method M are held N ms before
//                                 they are served (ms=0: until the client gives up); a held
//                                 request whose client went away is dropped; one rule per
//                                 method, each asked for on its own
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net/http"
	"net/http/httptest"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
)

// The simulator serves /folder without looking at the session; vCenter answers 401 there
// unless the cookie names a live session. This peer does the same.
const currentSessionBody = `<?xml version="1.0" encoding="UTF-8"?>` +
	`<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>` +
	`<RetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">propertyCollector</_this>` +
	`<specSet><propSet><type>SessionManager</type><pathSet>currentSession</pathSet></propSet>` +
	`<objectSet><obj type="SessionManager">SessionManager</obj></objectSet></specSet><options/>` +
	`</RetrievePropertiesEx></soapenv:Body></soapenv:Envelope>`

const logoutBody = `<?xml version="1.0" encoding="UTF-8"?>` +
	`<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>` +
	`<Logout xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this></Logout>` +
	`</soapenv:Body></soapenv:Envelope>`

type control struct {
	mu     sync.Mutex
	expire int
	logins int
	stalls map[string]*stall
	next   http.Handler
}

// stall holds the next `times` requests of a method for `hold` (0: until the client leaves).
type stall struct {
	hold  time.Duration
	times int
}

// The longest a request is held when no time is given: the client's own limit ends it sooner.
const maxStall = 120 * time.Second

func (c *control) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	switch r.URL.Path {
	case "/tolvo-test/expire-next":
		n := 1
		if t := r.URL.Query().Get("times"); t != "" {
			if _, err := fmt.Sscanf(t, "%d", &n); err != nil || n < 1 || n > 100 {
				w.WriteHeader(http.StatusBadRequest)
				return
			}
		}
		c.mu.Lock()
		c.expire = n
		c.mu.Unlock()
		return
	case "/tolvo-test/stall":
		q := r.URL.Query()
		var ms, times int
		if _, err := fmt.Sscanf(q.Get("ms"), "%d", &ms); err != nil || ms < 0 || ms > 120000 {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		if _, err := fmt.Sscanf(q.Get("times"), "%d", &times); err != nil || times < 1 || times > 100 {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		method := q.Get("method")
		if method == "" || strings.ContainsAny(method, "<> ") {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		c.mu.Lock()
		c.stalls[method] = &stall{time.Duration(ms) * time.Millisecond, times}
		c.mu.Unlock()
		return
	case "/tolvo-test/logins":
		c.mu.Lock()
		n := c.logins
		c.mu.Unlock()
		fmt.Fprintf(w, "%d", n)
		return
	}
	if strings.HasPrefix(r.URL.Path, "/folder/") {
		cookie, cerr := r.Cookie("vmware_soap_session")
		c.expireIfAsked(r, cookie)
		if cerr != nil || !strings.Contains(c.inject(r, cookie, currentSessionBody), "<name>currentSession</name>") {
			w.WriteHeader(http.StatusUnauthorized)
			return
		}
	}
	if r.URL.Path == "/sdk" && r.Method == http.MethodPost {
		body, err := ioutil.ReadAll(io.LimitReader(r.Body, 64<<20))
		if err != nil {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		r.Body = ioutil.NopCloser(bytes.NewReader(body))
		c.mu.Lock()
		if calls(body, "Login") {
			c.logins++
		}
		hold := time.Duration(-1)
		for method, st := range c.stalls {
			if calls(body, method) {
				hold = st.hold
				if hold == 0 {
					hold = maxStall
				}
				if st.times--; st.times == 0 {
					delete(c.stalls, method)
				}
				break
			}
		}
		c.mu.Unlock()
		if hold >= 0 {
			select {
			case <-r.Context().Done():
				return
			case <-time.After(hold):
			}
		}
		cookie, _ := r.Cookie("vmware_soap_session")
		c.expireIfAsked(r, cookie)
	}
	c.next.ServeHTTP(w, r)
}

// calls tells whether a SOAP body is a request of that method.
func calls(body []byte, method string) bool {
	return strings.Contains(string(body), "<"+method+" ") || strings.Contains(string(body), "<"+method+">")
}

// expireIfAsked ends the session of a request that carries one while expiries are asked for.
func (c *control) expireIfAsked(r *http.Request, cookie *http.Cookie) {
	if cookie == nil {
		return
	}
	c.mu.Lock()
	expire := c.expire > 0
	if expire {
		c.expire--
	}
	c.mu.Unlock()
	if expire {
		c.inject(r, cookie, logoutBody)
	}
}

// inject serves a SOAP request of the peer's own with the caller's cookie and returns the reply.
func (c *control) inject(r *http.Request, cookie *http.Cookie, body string) string {
	out, _ := http.NewRequest(http.MethodPost, "/sdk", strings.NewReader(body))
	if cookie != nil {
		out.AddCookie(cookie)
	}
	out.RemoteAddr = r.RemoteAddr
	rec := httptest.NewRecorder()
	c.next.ServeHTTP(rec, out)
	return rec.Body.String()
}

func main() {
	lifetime := flag.Duration("lifetime", 120*time.Second, "end after this long")
	useTLS := flag.Bool("tls", false, "serve HTTPS with a self-signed certificate")
	flag.Parse()

	model := simulator.VPX()
	if err := model.Create(); err != nil {
		fmt.Fprintln(os.Stderr, "vcsim:", err)
		os.Exit(1)
	}
	if *useTLS {
		model.Service.TLS = new(tlsConfig)
	}
	model.Service.Listen = nil
	srv := model.Service.NewServer()
	ctl := &control{next: srv.Server.Config.Handler, stalls: map[string]*stall{}}
	srv.Server.Config.Handler = ctl

	vm := simulator.Map.Any("VirtualMachine").(*simulator.VirtualMachine)
	u := *srv.URL
	u.User = nil
	line, _ := json.Marshal(map[string]string{
		"url":        u.String(),
		"datacenter": "DC0",
		"datastore":  "LocalDS_0",
		"vm_uuid":    vm.Config.Uuid,
		"vm_name":    vm.Name,
	})
	fmt.Println(string(line))

	done := make(chan struct{})
	go func() {
		_, _ = io.Copy(ioutil.Discard, os.Stdin)
		close(done)
	}()
	select {
	case <-done:
	case <-time.After(*lifetime):
	}
	srv.Close()
	model.Remove()
}
