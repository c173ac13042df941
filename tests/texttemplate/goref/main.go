// goref runs template conformance cases with Go's own text/template and
// writes them back with Go's outputs and errors.
//
//	go run . CASES_FILE > NEW_CASES_FILE     fill in an existing case file
//	go run . -extract GO_TEMPLATE_DIR        cases pulled out of the _test.go
//	                                         files of Go's text/template
//	go run . -gen [flags] COUNT FIRST_SEED   random cases (see gen.go)
//	go run . -report FILE [N]                the first N cases of a divergence
//	                                         report of the C++ conformance test
//
// The test functions here mirror those of the C++ conformance test; cases
// whose name line ends in "!manual" keep their hand-written expectations
// (behaviour of newer Go releases than the one at hand).
//
// Case file sections hold text line by line. Text the line format cannot
// carry (a line starting with "=== " or "--- ", a carriage return, a NUL,
// invalid UTF-8) goes into the quoted form of the section instead: tmplq,
// outq or errq, one line holding a Go-quoted string.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"
	"text/template"
	"unicode"
	"unicode/utf8"
)

type KVPair struct {
	Key   string
	Value string
}

type testCase struct {
	name    string
	manual  bool
	tmpl    string
	data    string
	hasData bool
	opt     string
	// Delimiters given to Delims (an empty one means the default), when
	// hasDelims. The "delims" section holds them as "LEFT RIGHT"; the
	// "delimsq" section, for delimiters that form cannot carry (empty, or
	// with white space), holds two lines, each a Go-quoted string.
	hasDelims   bool
	left, right string
	out         string
	err         string
	hasErr      bool
	// panicked: Go panicked on the case; such cases are dropped from
	// generated files.
	panicked bool
	// The C++ engine's results, in divergence reports.
	oursOut    string
	oursErr    string
	hasOursErr bool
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
		// The functions of Go's own exec tests that keep their meaning here.
		"oneArg":      func(a string) string { return "oneArg=" + a },
		"twoArgs":     func(a, b string) string { return "twoArgs=" + a + b },
		"dddArg":      func(a int, b ...string) string { return fmt.Sprintln(a, b) },
		"zeroArgs":    func() string { return "zeroArgs" },
		"returnInt":   func() int { return 7 },
		"valueString": func(v string) string { return "value is ignored" },
		"mapOfThree":  func() interface{} { return map[string]interface{}{"three": 3} },
		"fsum": func(a float64, rest ...float64) float64 {
			for _, x := range rest {
				a += x
			}
			return a
		},
		"anyList": func(l []interface{}) int { return len(l) },
		"anyMap":  func(m map[string]interface{}) int { return len(m) },
		"neg":     func(b bool) bool { return !b },
		"uns":     func(u uint) uint { return u + 1 },
		// Integers of other Go types than int, which int parameters refuse.
		"i64": func(i int) int64 { return int64(i) },
		"ui":  func(i int) uint { return uint(i) },
		"u8":  func(i int) uint8 { return uint8(i) },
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
		// A list's capacity is its length, as for the engine's lists
		// (slice beyond the length is an error then, whatever the decoder
		// allocated).
		y := make([]interface{}, len(x))
		for i, e := range x {
			y[i] = conv(e)
		}
		return y
	}
	return v
}

// dataFuncs adds the function-valued fields that a JSON document names with
// the keys "_funcs" and "_tfuncs".
func dataFuncs(m map[string]interface{}) {
	if _, ok := m["_funcs"]; ok {
		delete(m, "_funcs")
		m["Bin"] = func(a, b string) string { return "[" + a + "=" + b + "]" }
		m["Var"] = func(s ...string) string { return "<" + strings.Join(s, "+") + ">" }
		m["Err"] = func() (string, error) { return "", errors.New("bla") }
		if otherFuncAddresses {
			m["Bin"] = func(a, b string) string { return "[" + a + "=" + b + "]" }
			m["Var"] = func(s ...string) string { return "<" + strings.Join(s, "+") + ">" }
			m["Err"] = func() (string, error) { return "", errors.New("bla") }
		}
	}
	if _, ok := m["_tfuncs"]; ok {
		delete(m, "_tfuncs")
		m["BinaryFunc"] = func(a, b string) string { return "[" + a + "=" + b + "]" }
		m["VariadicFunc"] = func(s ...string) string { return "<" + strings.Join(s, "+") + ">" }
		m["VariadicFuncInt"] = func(a int, s ...string) string {
			return strconv.Itoa(a) + "=<" + strings.Join(s, "+") + ">"
		}
		m["ErrFunc"] = func() (string, error) { return "bla", nil }
	}
}

// otherFuncAddresses makes dataFuncs use other function literals with the
// same behaviour, so that a result which shows a function's address (in any
// format) changes between two runs.
var otherFuncAddresses bool

func run(c *testCase) {
	defer func() {
		if r := recover(); r != nil {
			c.panicked = true
		}
	}()
	t := template.New("t").Funcs(testFuncs())
	if c.hasDelims {
		t.Delims(c.left, c.right)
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
			dataFuncs(m)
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

// setDelims takes delimiters in the form "LEFT RIGHT".
func (c *testCase) setDelims(text string) {
	d := strings.Fields(text)
	if len(d) != 2 {
		panic(c.name + ": delims holds two words")
	}
	c.hasDelims, c.left, c.right = true, d[0], d[1]
}

// delimsLine is the delimiters as "LEFT RIGHT", when that form carries them.
func (c *testCase) delimsLine() (string, bool) {
	line := c.left + " " + c.right
	if c.left == "" || c.right == "" || !lineSafe(line) ||
		strings.IndexFunc(c.left+c.right, unicode.IsSpace) >= 0 {
		return "", false
	}
	return line, true
}

// lineSafe tells whether text survives the line-based case format.
func lineSafe(text string) bool {
	if !utf8.ValidString(text) || strings.ContainsAny(text, "\r\x00") {
		return false
	}
	for _, l := range strings.Split(text, "\n") {
		if strings.HasPrefix(l, "=== ") || strings.HasPrefix(l, "--- ") {
			return false
		}
	}
	return true
}

func readCases(r io.Reader) (header []string, cases []*testCase) {
	var cur *testCase
	section := ""
	var lines []string
	flush := func() {
		if cur == nil {
			return
		}
		text := strings.Join(lines, "\n")
		unq := func() string {
			s, err := strconv.Unquote(text)
			if err != nil {
				panic(cur.name + ": bad quoted section: " + err.Error())
			}
			return s
		}
		switch section {
		case "":
			cur.tmpl = text
		case "tmplq":
			cur.tmpl = unq()
		case "data":
			cur.data, cur.hasData = text, true
		case "opt":
			cur.opt = text
		case "delims":
			cur.setDelims(text)
		case "delimsq":
			if len(lines) != 2 {
				panic(cur.name + ": delimsq holds two lines")
			}
			l, err1 := strconv.Unquote(lines[0])
			r, err2 := strconv.Unquote(lines[1])
			if err1 != nil || err2 != nil {
				panic(cur.name + ": bad quoted section delimsq")
			}
			cur.hasDelims, cur.left, cur.right = true, l, r
		case "out":
			cur.out = text
		case "outq":
			cur.out = unq()
		case "err":
			cur.err, cur.hasErr = text, true
		case "errq":
			cur.err, cur.hasErr = unq(), true
		case "oursoutq":
			cur.oursOut = unq()
		case "ourserrq":
			cur.oursErr, cur.hasOursErr = unq(), true
		}
		lines = nil
	}
	sc := bufio.NewScanner(r)
	sc.Buffer(make([]byte, 1<<20), 16<<20)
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
	return header, cases
}

func writeCases(out io.Writer, header []string, cases []*testCase) {
	w := bufio.NewWriter(out)
	defer w.Flush()
	for _, h := range header {
		fmt.Fprintln(w, h)
	}
	section := func(name, text string) {
		if lineSafe(text) {
			fmt.Fprintf(w, "--- %s\n%s\n", name, text)
		} else {
			fmt.Fprintf(w, "--- %sq\n%s\n", name, strconv.Quote(text))
		}
	}
	for _, c := range cases {
		if lineSafe(c.tmpl) {
			fmt.Fprintf(w, "=== %s\n%s\n", c.name, c.tmpl)
		} else {
			fmt.Fprintf(w, "=== %s\n--- tmplq\n%s\n", c.name, strconv.Quote(c.tmpl))
		}
		if c.hasData {
			fmt.Fprintf(w, "--- data\n%s\n", c.data)
		}
		if c.opt != "" {
			fmt.Fprintf(w, "--- opt\n%s\n", c.opt)
		}
		if c.hasDelims {
			if d, ok := c.delimsLine(); ok {
				fmt.Fprintf(w, "--- delims\n%s\n", d)
			} else {
				fmt.Fprintf(w, "--- delimsq\n%s\n%s\n", strconv.Quote(c.left), strconv.Quote(c.right))
			}
		}
		section("out", c.out)
		if c.hasErr {
			section("err", c.err)
		}
	}
}

// fill runs every case with Go, dropping those on which Go panics.
func fill(cases []*testCase) []*testCase {
	kept := cases[:0]
	for _, c := range cases {
		if run(c); !c.panicked {
			kept = append(kept, c)
		}
	}
	return kept
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: goref CASES_FILE | -extract DIR | -gen [flags] COUNT FIRST_SEED")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "-extract":
		header, cases := extract(os.Args[2])
		writeCases(os.Stdout, header, fill(cases))
		return
	case "-report":
		report(os.Args[2:])
		return
	case "-gen":
		header, cases := generate(os.Args[2:])
		var kept []*testCase
		for _, c := range fill(cases) {
			if genKeep(c) {
				kept = append(kept, c)
			}
		}
		writeCases(os.Stdout, header, kept)
		return
	}
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	header, cases := readCases(f)
	for _, c := range cases {
		if !c.manual {
			run(c)
			if c.panicked {
				fmt.Fprintf(os.Stderr, "goref: Go panics on case %q\n", c.name)
				os.Exit(1)
			}
		}
	}
	writeCases(os.Stdout, header, cases)
}
