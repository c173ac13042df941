// goref runs the conformance cases of the template engine with Go's own
// text/template and writes the case file back with Go's outputs and errors.
//
//	go run . CASES_FILE > NEW_CASES_FILE
//
// The test functions here mirror those of the C++ conformance test; cases
// whose name line ends in "!manual" keep their hand-written expectations
// (behaviour of newer Go releases than the one at hand).
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
	"text/template"
)

type KVPair struct {
	Key   string
	Value string
}

type testCase struct {
	name     string
	manual   bool
	tmpl     string
	data     string
	hasData  bool
	opt      string
	delims   string
	out      string
	err      string
	hasErr   bool
}

func testFuncs() template.FuncMap {
	return template.FuncMap{
		"echo":  func(x interface{}) interface{} { return x },
		"add":   func(a, b int) int { return a + b },
		"upper": strings.ToUpper,
		"join":  strings.Join,
		"fail":  func(msg string) (string, error) { return "", errors.New(msg) },
		"opt": func(a string, rest ...string) string {
			return a + "|" + strings.Join(rest, ",")
		},
		"kv":   func(k, v string) KVPair { return KVPair{k, v} },
		"kvs":  func() []KVPair { return []KVPair{{"a", "1"}, {"b", "2"}} },
		"strs": func() []string { return []string{"b", "a"} },
		"fl":   func(f float64) float64 { return f * 2 },
		"nilf": func() interface{} { return nil },
		"die":  func() (bool, error) { return false, errors.New("die called") },
		"makemap": func(args ...string) map[string]interface{} {
			m := map[string]interface{}{}
			for i := 0; i+1 < len(args); i += 2 {
				m[args[i]] = args[i+1]
			}
			return m
		},
		"count": func(n int) []int {
			out := []int{}
			for i := 0; i < n; i++ {
				out = append(out, i)
			}
			return out
		},
	}
}

func conv(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return int(i)
		}
		f, _ := x.Float64()
		return f
	case map[string]interface{}:
		for k, e := range x {
			x[k] = conv(e)
		}
		return x
	case []interface{}:
		for i, e := range x {
			x[i] = conv(e)
		}
		return x
	}
	return v
}

func run(c *testCase) {
	t := template.New("t").Funcs(testFuncs())
	if c.delims != "" {
		d := strings.Fields(c.delims)
		t.Delims(d[0], d[1])
	}
	if c.opt != "" {
		t.Option(c.opt)
	}
	var data interface{}
	if c.hasData {
		dec := json.NewDecoder(strings.NewReader(c.data))
		dec.UseNumber()
		if err := dec.Decode(&data); err != nil {
			panic(c.name + ": " + err.Error())
		}
		data = conv(data)
		if m, ok := data.(map[string]interface{}); ok {
			if _, ok := m["_funcs"]; ok {
				delete(m, "_funcs")
				m["Bin"] = func(a, b string) string { return "[" + a + "=" + b + "]" }
				m["Var"] = func(s ...string) string { return "<" + strings.Join(s, "+") + ">" }
				m["Err"] = func() (string, error) { return "", errors.New("bla") }
			}
		}
	}
	c.out, c.err, c.hasErr = "", "", false
	if _, err := t.Parse(c.tmpl); err != nil {
		c.err, c.hasErr = err.Error(), true
		return
	}
	var buf bytes.Buffer
	if err := t.Execute(&buf, data); err != nil {
		c.err, c.hasErr = err.Error(), true
	}
	c.out = buf.String()
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var header []string
	var cases []*testCase
	var cur *testCase
	section := ""
	var lines []string
	flush := func() {
		if cur == nil {
			return
		}
		text := strings.Join(lines, "\n")
		switch section {
		case "":
			cur.tmpl = text
		case "data":
			cur.data, cur.hasData = text, true
		case "opt":
			cur.opt = text
		case "delims":
			cur.delims = text
		case "out":
			cur.out = text
		case "err":
			cur.err, cur.hasErr = text, true
		}
		lines = nil
	}
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for sc.Scan() {
		line := sc.Text()
		switch {
		case strings.HasPrefix(line, "=== "):
			flush()
			name := strings.TrimPrefix(line, "=== ")
			cur = &testCase{name: name, manual: strings.HasSuffix(name, "!manual")}
			cases = append(cases, cur)
			section = ""
		case cur != nil && strings.HasPrefix(line, "--- "):
			flush()
			section = strings.TrimPrefix(line, "--- ")
		case cur == nil:
			header = append(header, line)
		default:
			lines = append(lines, line)
		}
	}
	flush()
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for _, h := range header {
		fmt.Fprintln(w, h)
	}
	for _, c := range cases {
		if !c.manual {
			run(c)
		}
		fmt.Fprintf(w, "=== %s\n%s\n", c.name, c.tmpl)
		if c.hasData {
			fmt.Fprintf(w, "--- data\n%s\n", c.data)
		}
		if c.opt != "" {
			fmt.Fprintf(w, "--- opt\n%s\n", c.opt)
		}
		if c.delims != "" {
			fmt.Fprintf(w, "--- delims\n%s\n", c.delims)
		}
		fmt.Fprintf(w, "--- out\n%s\n", c.out)
		if c.hasErr {
			fmt.Fprintf(w, "--- err\n%s\n", c.err)
		}
	}
}
