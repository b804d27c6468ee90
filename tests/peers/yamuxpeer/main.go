// yamuxpeer is the far end of the yamux tests: it dials the address the test
// listens on and runs the server side of a session with the reference
// library, in one of several modes. It reports on stdout ("ok ..." lines the
// test waits for) and exits 0 when everything it checked held, 1 otherwise.
// The library's own diagnostics go to stderr, where the tests look for
// "[ERR]" lines (a window overrun, an unexpected flag, a duplicate stream).
//
//	yamuxpeer -addr unix:/path|tcp:127.0.0.1:port -mode MODE [-n N] [-size BYTES]
//
// Modes:
//
//	echo     echo every stream it accepts until the session ends
//	open     open -n streams at once; on each write "stream <i>\n", read the
//	         same line back, then close; then wait for the session to end
//	bulk     accept one stream; send -size pattern bytes and receive -size
//	         pattern bytes on it at the same time; verify them; close
//	close    accept one stream, then close the whole session
//	backlog  open -n streams without data; expect the last one to be reset;
//	         then wait for the session to end
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	addr = flag.String("addr", "", "unix:/path or tcp:host:port to dial")
	mode = flag.String("mode", "echo", "echo, open, bulk, close or backlog")
	n    = flag.Int("n", 1, "number of streams (open, backlog)")
	size = flag.Int("size", 10<<20, "bytes each way (bulk)")
)

// reported is set once the mode's check has passed; a session that ends
// before that fails the run at once instead of leaving a reader blocked.
var reported int32

func report(line string) {
	atomic.StoreInt32(&reported, 1)
	fmt.Println(line)
}

func watch(s *yamux.Session) {
	<-s.CloseChan()
	if atomic.LoadInt32(&reported) == 0 {
		fail("session ended before the check finished")
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "yamuxpeer: "+format+"\n", args...)
	os.Exit(1)
}

// pattern gives the byte at offset i of a bulk transfer.
func pattern(i int) byte { return byte((i*7 + i/251) % 256) }

func dial() net.Conn {
	var conn net.Conn
	var err error
	switch {
	case strings.HasPrefix(*addr, "unix:"):
		conn, err = net.Dial("unix", strings.TrimPrefix(*addr, "unix:"))
	case strings.HasPrefix(*addr, "tcp:"):
		conn, err = net.Dial("tcp", strings.TrimPrefix(*addr, "tcp:"))
	default:
		fail("bad -addr %q", *addr)
	}
	if err != nil {
		fail("dial: %v", err)
	}
	return conn
}

// closedByPeer tells whether a session ended because the other side closed
// the connection. Closing a socket that still holds unread bytes gives the
// reader a reset instead of an end of file.
func closedByPeer(err error) bool {
	return err == io.EOF || err == yamux.ErrSessionShutdown || strings.Contains(err.Error(), "reset by peer")
}

// waitEnd blocks until the session has ended and fails unless it ended
// because the other side closed the connection.
func waitEnd(s *yamux.Session) {
	for {
		st, err := s.AcceptStream()
		if err != nil {
			if closedByPeer(err) {
				return
			}
			fail("session ended: %v", err)
		}
		st.Close()
	}
}

func echo(s *yamux.Session) {
	for {
		st, err := s.AcceptStream()
		if err != nil {
			if closedByPeer(err) {
				return
			}
			fail("session ended: %v", err)
		}
		go func() {
			io.Copy(st, st)
			st.Close()
		}()
	}
}

func open(s *yamux.Session) {
	var wg sync.WaitGroup
	errs := make(chan error, *n)
	for i := 0; i < *n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.OpenStream()
			if err != nil {
				errs <- fmt.Errorf("open %d: %v", i, err)
				return
			}
			defer st.Close()
			msg := fmt.Sprintf("stream %d\n", i)
			if _, err := st.Write([]byte(msg)); err != nil {
				errs <- fmt.Errorf("write %d: %v", i, err)
				return
			}
			got, err := bufio.NewReader(st).ReadString('\n')
			if err != nil || got != msg {
				errs <- fmt.Errorf("echo %d: got %q, %v", i, got, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	report("ok open")
	waitEnd(s)
}

func bulk(s *yamux.Session) {
	st, err := s.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	done := make(chan error, 1)
	go func() {
		buf := make([]byte, 100000)
		for off := 0; off < *size; {
			k := len(buf)
			if *size-off < k {
				k = *size - off
			}
			for j := 0; j < k; j++ {
				buf[j] = pattern(off + j)
			}
			if _, err := st.Write(buf[:k]); err != nil {
				done <- fmt.Errorf("write at %d: %v", off, err)
				return
			}
			off += k
		}
		done <- nil
	}()
	buf := make([]byte, 65536)
	got := 0
	for got < *size {
		k, err := st.Read(buf)
		for j := 0; j < k; j++ {
			if buf[j] != pattern(got+j) {
				fail("byte %d differs", got+j)
			}
		}
		got += k
		if err != nil {
			fail("read after %d bytes: %v", got, err)
		}
	}
	if err := <-done; err != nil {
		fail("%v", err)
	}
	report("ok bulk")
	// Our data is all sent; wait for the other side to finish with the
	// stream before closing it.
	k, err := st.Read(buf)
	if k != 0 || err != io.EOF {
		fail("extra bytes after the transfer: %d, %v", k, err)
	}
	st.Close()
	waitEnd(s)
}

func closeMode(s *yamux.Session) {
	st, err := s.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	st.Close()
	s.Close()
}

func backlog(s *yamux.Session) {
	var last *yamux.Stream
	for i := 0; i < *n; i++ {
		st, err := s.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		last = st
	}
	last.SetReadDeadline(time.Now().Add(20 * time.Second))
	_, err := last.Read(make([]byte, 1))
	if !errors.Is(err, yamux.ErrConnectionReset) {
		fail("last stream: want a reset, got %v", err)
	}
	report("ok backlog")
	waitEnd(s)
}

func main() {
	flag.Parse()
	conn := dial()
	conf := yamux.DefaultConfig()
	if *mode == "backlog" {
		// Lets this side open more streams than the other accepts unasked.
		conf.AcceptBacklog = *n + 10
	}
	s, err := yamux.Server(conn, conf)
	if err != nil {
		fail("server: %v", err)
	}
	if *mode == "open" || *mode == "bulk" || *mode == "backlog" {
		go watch(s)
	}
	switch *mode {
	case "echo":
		echo(s)
	case "open":
		open(s)
	case "bulk":
		bulk(s)
	case "close":
		closeMode(s)
	case "backlog":
		backlog(s)
	default:
		fail("unknown mode %q", *mode)
	}
}
