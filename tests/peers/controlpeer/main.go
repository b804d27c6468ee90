// controlpeer plays control for the link tests: it listens where the proxy
// dials, answers the connect handshake, runs the server side of a yamux
// session with the reference library, and makes calls on the session. It
// is driven by commands on stdin, one per line, and answers each with one
// line on stdout. The library's diagnostics go to stderr.
//
//	controlpeer -listen unix:/path
//	controlpeer -listen tls:127.0.0.1:0 -cert c.pem -key k.pem -ca ca.pem [-tls12]
//
// It prints "listening <addr>" first. Commands:
//
//	accept                   accept the next connection and read its connect
//	                         request; prints "request ..." (or "tlserror ...")
//	refuse <code> <reason>   answer the request with that status and close
//	upgrade                  answer 101 and start the session
//	upgrade-readahead <path> answer 101 and, in the same write, the frames of
//	                         a POST to <path> on a new stream; prints the
//	                         answer as "call" does
//	call <method> <path> [<body>]
//	                         make one request on a new stream; prints
//	                         call <status> <content-type> <allow> <body>
//	                         with the last three quoted
//	close                    close the session; prints "closed"
//	wait-end                 wait until the session has ended; prints "ended"
//
// Streams the proxy opens are served by an HTTP server with the paths
// /v1/cert (answers chosen by the server name asked for, see certAnswer),
// /headers, /slow and /slowbody.
package main

import (
	"bufio"
	"bytes"
	"compress/gzip"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	listen = flag.String("listen", "", "unix:/path or tls:host:port")
	certF  = flag.String("cert", "", "server certificate (tls)")
	keyF   = flag.String("key", "", "server key (tls)")
	caF    = flag.String("ca", "", "CA that client certificates must chain to (tls)")
	tls12  = flag.Bool("tls12", false, "offer TLS 1.2 at most")
	certs  = flag.String("certdir", "", "directory of <name>.crt and <name>.key answered for /v1/cert")
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "controlpeer: "+format+"\n", args...)
	os.Exit(1)
}

// conn is the connection after the connect request: reads go through the
// reader that parsed the request, writes may be held back and sent in one
// piece with the 101 answer.
type conn struct {
	net.Conn
	r    *bufio.Reader
	mu   sync.Mutex
	hold bool
	held []byte
}

func (c *conn) Read(p []byte) (int, error) { return c.r.Read(p) }

func (c *conn) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.hold {
		c.held = append(c.held, p...)
		return len(p), nil
	}
	return c.Conn.Write(p)
}

// release sends everything held back in one write.
func (c *conn) release() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.hold = false
	_, err := c.Conn.Write(c.held)
	c.held = nil
	return err
}

type streamKey struct{}

var (
	cur     *conn
	session *yamux.Session
)

func main() {
	flag.Parse()
	var ln net.Listener
	var err error
	var tlsConfig *tls.Config
	switch {
	case strings.HasPrefix(*listen, "unix:"):
		ln, err = net.Listen("unix", strings.TrimPrefix(*listen, "unix:"))
	case strings.HasPrefix(*listen, "tls:"):
		tlsConfig = serverTLS()
		ln, err = net.Listen("tcp", strings.TrimPrefix(*listen, "tls:"))
	default:
		fail("bad -listen %q", *listen)
	}
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("listening %s\n", ln.Addr())

	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		line := in.Text()
		cmd, rest, _ := strings.Cut(line, " ")
		switch cmd {
		case "accept":
			accept(ln, tlsConfig)
		case "refuse":
			fmt.Fprintf(cur.Conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n", rest)
			cur.Close()
			fmt.Println("refused")
		case "upgrade":
			if _, err := io.WriteString(cur, "HTTP/1.1 101 Switching Protocols\r\n\r\n"); err != nil {
				fail("write 101: %v", err)
			}
			startSession()
			fmt.Println("upgraded")
		case "upgrade-readahead":
			upgradeReadAhead(rest)
		case "call":
			method, rest, _ := strings.Cut(rest, " ")
			path, body, _ := strings.Cut(rest, " ")
			st, err := session.OpenStream()
			if err != nil {
				fmt.Printf("callerror %v\n", err)
				continue
			}
			req := newRequest(method, path, body)
			if err := req.Write(st); err != nil {
				fmt.Printf("callerror %v\n", err)
				continue
			}
			printAnswer(st, req)
		case "close":
			session.Close()
			fmt.Println("closed")
		case "wait-end":
			<-session.CloseChan()
			fmt.Println("ended")
		default:
			fail("unknown command %q", line)
		}
	}
}

func serverTLS() *tls.Config {
	cert, err := tls.LoadX509KeyPair(*certF, *keyF)
	if err != nil {
		fail("server certificate: %v", err)
	}
	pem, err := os.ReadFile(*caF)
	if err != nil {
		fail("ca: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no CA certificate in %s", *caF)
	}
	cfg := &tls.Config{
		Certificates: []tls.Certificate{cert},
		ClientCAs:    pool,
		ClientAuth:   tls.RequireAndVerifyClientCert,
	}
	if *tls12 {
		cfg.MaxVersion = tls.VersionTLS12
	}
	return cfg
}

func accept(ln net.Listener, tlsConfig *tls.Config) {
	raw, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	c := net.Conn(raw)
	peer := "-"
	if tlsConfig != nil {
		tc := tls.Server(raw, tlsConfig)
		if err := tc.Handshake(); err != nil {
			raw.Close()
			fmt.Printf("tlserror %v\n", err)
			return
		}
		state := tc.ConnectionState()
		peer = state.PeerCertificates[0].Subject.CommonName
		c = tc
	}
	cur = &conn{Conn: c, r: bufio.NewReaderSize(c, 4096)}
	req, err := http.ReadRequest(cur.r)
	if err != nil {
		fmt.Printf("badrequest %v\n", err)
		return
	}
	var names []string
	for k := range req.Header {
		names = append(names, k)
	}
	sort.Strings(names)
	fmt.Printf("request %s %s %s host=%q node=%q role=%q ua=%t cl=%d headers=%s peer=%s\n",
		req.Method, req.RequestURI, req.Proto, req.Host, req.Header.Get("X-Kestro-Node"),
		req.Header.Get("X-Kestro-Role"), req.Header.Get("User-Agent") != "", req.ContentLength,
		strings.Join(names, ","), peer)
}

func startSession() {
	var err error
	session, err = yamux.Server(cur, yamux.DefaultConfig())
	if err != nil {
		fail("session: %v", err)
	}
	srv := &http.Server{
		Handler: handler(),
		ConnContext: func(ctx context.Context, c net.Conn) context.Context {
			return context.WithValue(ctx, streamKey{}, c)
		},
	}
	go srv.Serve(session)
}

// upgradeReadAhead sends the 101 answer, the new stream's SYN and a whole
// request on it in one write, so that the proxy finds session frames in the
// same read as the end of the answer's head.
func upgradeReadAhead(path string) {
	cur.hold = true
	cur.held = []byte("HTTP/1.1 101 Switching Protocols\r\n\r\n")
	startSession()
	st, err := session.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	req := newRequest("POST", path, "early")
	if err := req.Write(st); err != nil {
		fail("write request: %v", err)
	}
	if err := cur.release(); err != nil {
		fail("write: %v", err)
	}
	printAnswer(st, req)
}

func newRequest(method, path, body string) *http.Request {
	req, err := http.NewRequest(method, "http://proxy"+path, strings.NewReader(body))
	if err != nil {
		fail("request: %v", err)
	}
	if body == "" {
		req.Body = nil
		req.ContentLength = 0
	}
	req.Close = true
	return req
}

func printAnswer(st *yamux.Stream, req *http.Request) {
	defer st.Close()
	resp, err := http.ReadResponse(bufio.NewReader(st), req)
	if err != nil {
		fmt.Printf("callerror %v\n", err)
		return
	}
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		fmt.Printf("callerror %v\n", err)
		return
	}
	fmt.Printf("call %d %q %q %q\n", resp.StatusCode, resp.Header.Get("Content-Type"), resp.Header.Get("Allow"), b)
}

// certAnswer gives the status and the JSON answer for a server name.
// realMaterial gives the PEM pair kept for a name in -certdir, if any. A
// name beginning with "slow." is answered after three seconds.
func realMaterial(sni string) (string, bool) {
	if *certs == "" {
		return "", false
	}
	if strings.HasPrefix(sni, "slow.") {
		time.Sleep(3 * time.Second)
	}
	c, err1 := os.ReadFile(*certs + "/" + sni + ".crt")
	k, err2 := os.ReadFile(*certs + "/" + sni + ".key")
	if err1 != nil || err2 != nil {
		return "", false
	}
	m, _ := json.Marshal(map[string]string{"cert_pem": string(c), "key_pem": string(k)})
	return string(m), true
}

func certAnswer(sni string) (int, string) {
	if m, ok := realMaterial(sni); ok {
		return 200, `{"material":` + m + `}`
	}
	material := `{"cert_pem":"CERT ` + sni + `","key_pem":"KEY ` + sni + `"}`
	switch sni {
	case "err.example":
		return 500, `{"err":"control is on fire"}`
	case "nocert.example":
		return 200, `{"material":` + material + `,"err":"ignored","err_code":"no_cert"}`
	case "errmat.example":
		return 200, `{"material":` + material + `,"err":"bad name"}`
	case "empty.example":
		return 200, `{}`
	case "nullmat.example":
		return 200, `{"material":null}`
	case "emptymat.example":
		return 200, `{"material":{}}`
	case "plain404.example":
		return 404, ""
	}
	return 200, `{"material":` + material + `}`
}

func handler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/cert", func(w http.ResponseWriter, r *http.Request) {
		var req struct {
			SNI string `json:"sni"`
		}
		if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
			http.Error(w, err.Error(), 400)
			return
		}
		code, body := certAnswer(req.SNI)
		if code == 404 {
			http.NotFound(w, r)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		if req.SNI == "gzip.example" {
			if !strings.Contains(r.Header.Get("Accept-Encoding"), "gzip") {
				http.Error(w, `{"err":"gzip was not asked for"}`, 400)
				return
			}
			var z bytes.Buffer
			zw := gzip.NewWriter(&z)
			zw.Write([]byte(body))
			zw.Close()
			w.Header().Set("Content-Encoding", "gzip")
			w.WriteHeader(code)
			w.Write(z.Bytes())
			return
		}
		w.WriteHeader(code)
		io.WriteString(w, body+"\n")
	})
	// What the request looked like on the wire, and the stream it came on.
	mux.HandleFunc("/headers", func(w http.ResponseWriter, r *http.Request) {
		st := r.Context().Value(streamKey{}).(*yamux.Stream)
		fmt.Fprintf(w, "host=%s close=%t connection=%s accept-encoding=%s stream=%d",
			r.Host, r.Close, r.Header.Get("Connection"), r.Header.Get("Accept-Encoding"), st.StreamID())
	})
	// Never answers (until the proxy gives up and the stream goes away).
	mux.HandleFunc("/slow", func(w http.ResponseWriter, r *http.Request) {
		<-r.Context().Done()
	})
	// Sends the head and part of the body, then stalls.
	mux.HandleFunc("/slowbody", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Length", "100")
		io.WriteString(w, "partial")
		w.(http.Flusher).Flush()
		select {
		case <-r.Context().Done():
		case <-time.After(time.Minute):
		}
	})
	return mux
}
