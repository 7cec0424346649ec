// Writes the Go snappy framing vectors of this folder (go_*.sz).
//
// Regenerate, from this folder, after `apt-get install -y golang-github-golang-snappy-dev`:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode /usr/lib/go-1.19/bin/go run gen_go.go
//
// The inputs are made by text() and noise() below, which framing_test.cc repeats. Go's encoder
// and its CRC-32C share no code with libsnappy. Every vector is checked with Go's decoder before
// it is written.
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"

	"github.com/golang/snappy"
)

// text makes compressible lines, the same as Text() in framing_test.cc.
func text(n int) []byte {
	var out bytes.Buffer
	for i := 0; out.Len() < n; i++ {
		fmt.Fprintf(&out, "cpu,host=h%d usage=%d\n", i%17, i*7919%101)
	}
	return out.Bytes()[:n]
}

// noise makes incompressible bytes, the same as Noise() in framing_test.cc.
func noise(n int) []byte {
	out := make([]byte, n)
	x := uint64(1)
	for i := range out {
		x = x*6364136223846793005 + 1442695040888963407
		out[i] = byte(x >> 56)
	}
	return out
}

// frame encodes the writes with the buffered writer, or with the unbuffered one, which makes one
// stream of chunks per write.
func frame(buffered bool, writes ...[]byte) []byte {
	var out bytes.Buffer
	var w *snappy.Writer
	if buffered {
		w = snappy.NewBufferedWriter(&out)
	} else {
		w = snappy.NewWriter(&out)
	}
	for _, p := range writes {
		if _, err := w.Write(p); err != nil {
			panic(err)
		}
	}
	if err := w.Close(); err != nil {
		panic(err)
	}
	return out.Bytes()
}

func main() {
	mixed := text(70000)
	vectors := []struct {
		name   string
		data   []byte
		framed []byte
	}{
		// Nothing written: Go writes no bytes at all, not even the stream identifier.
		{"go_empty", nil, frame(true)},
		// Whole inputs written at once (text(65536), text(140000), noise(1000)) come out byte
		// for byte as python-snappy's py_*.sz, so they are not kept twice.
		// Many small chunks, stored and compressed.
		{"go_unbuffered", append(append(mixed[:0:0], mixed...), noise(300)...),
			frame(false, mixed[:10], mixed[10:5000], mixed[5000:], noise(300))},
	}
	for _, v := range vectors {
		got, err := io.ReadAll(snappy.NewReader(bytes.NewReader(v.framed)))
		if err != nil || !bytes.Equal(got, v.data) {
			panic(fmt.Sprintf("%s: does not decode: %v", v.name, err))
		}
		if err := os.WriteFile(v.name+".sz", v.framed, 0o644); err != nil {
			panic(err)
		}
	}
}
