// The Go side of the template engine benchmark: renders the same templates
// with Go's text/template, with straightforward key-store functions (ls,
// gets, getv over a sorted key list and a map) that give what the daemon's
// store functions give on the C++ side, and prints ns per execution.
//
//	go run . [-print] DIR
//
// DIR holds small.tmpl, nginx.tmpl and kv.json. With -print it writes the
// two outputs instead of timing them (the compare script checks that both
// engines agree).
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"os"
	"path"
	"path/filepath"
	"sort"
	"strings"
	"testing"
	"text/template"
)

type KVPair struct {
	Key   string
	Value string
}

type store struct {
	keys []string // sorted
	m    map[string]string
}

func (s *store) ls(dir string) []string {
	prefix := strings.TrimSuffix(dir, "/") + "/"
	var out []string
	seen := map[string]bool{}
	for _, k := range s.keys {
		if !strings.HasPrefix(k, prefix) {
			continue
		}
		rest := k[len(prefix):]
		if i := strings.IndexByte(rest, '/'); i >= 0 {
			rest = rest[:i]
		}
		if !seen[rest] {
			seen[rest] = true
			out = append(out, rest)
		}
	}
	return out
}

func (s *store) gets(pattern string) ([]KVPair, error) {
	var out []KVPair
	for _, k := range s.keys {
		ok, err := path.Match(pattern, k)
		if err != nil {
			return nil, err
		}
		if ok {
			out = append(out, KVPair{k, s.m[k]})
		}
	}
	return out, nil
}

func (s *store) getv(key string, defaults ...string) (string, error) {
	if v, ok := s.m[key]; ok {
		return v, nil
	}
	if len(defaults) > 0 {
		return defaults[0], nil
	}
	return "", errors.New("key does not exist: " + key)
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func main() {
	print := flag.Bool("print", false, "print the outputs instead of timing")
	flag.Parse()
	dir := flag.Arg(0)

	raw, err := os.ReadFile(filepath.Join(dir, "kv.json"))
	must(err)
	s := &store{m: map[string]string{}}
	must(json.Unmarshal(raw, &s.m))
	for k := range s.m {
		s.keys = append(s.keys, k)
	}
	sort.Strings(s.keys)
	funcs := template.FuncMap{"ls": s.ls, "gets": s.gets, "getv": s.getv}

	small := map[string]interface{}{
		"Name":  "World",
		"Items": []interface{}{"alpha", "beta", "gamma", "delta"},
		"Count": 12,
		"Ratio": 3.14159,
		"Tags":  map[string]interface{}{"env": "prod", "zone": "eu-1"},
	}

	type job struct {
		name string
		data interface{}
	}
	for _, j := range []job{{"small", small}, {"nginx", nil}} {
		text, err := os.ReadFile(filepath.Join(dir, j.name+".tmpl"))
		must(err)
		t, err := template.New(j.name + ".tmpl").Funcs(funcs).Parse(string(text))
		must(err)
		var buf bytes.Buffer
		must(t.Execute(&buf, j.data))
		if *print {
			fmt.Printf("=== %s\n%s", j.name, buf.String())
			continue
		}
		r := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				buf.Reset()
				if err := t.Execute(&buf, j.data); err != nil {
					b.Fatal(err)
				}
			}
		})
		fmt.Printf("%s %d\n", j.name, r.NsPerOp())
	}
}
