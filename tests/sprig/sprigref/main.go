// sprigref runs the Sprig function cases with Go's text/template and the
// Sprig library itself, and writes them back with Go's outputs and errors.
//
//	sprigref CASES_FILE > NEW_CASES_FILE
//
// Only the Sprig functions that the daemon adds are installed (the names in
// added below), so a case that calls anything else fails here as it would
// in a Go program offering the same set; with them a few of the daemon's own
// functions (daemonFuncs, over the fixed key store below, which the C++ test
// binds as well). Cases have no data: they build their values with list,
// dict, literals and the store.
//
// The case file format is that of tests/texttemplate/conformance.txt:
// "=== name", the template, then "--- out" and "--- err"; text the line
// format cannot carry goes into tmplq, outq or errq as one Go-quoted line.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"path"
	"sort"
	"strconv"
	"strings"
	"text/template"
	"unicode/utf8"

	"./keystore"
	"github.com/Masterminds/sprig"
)

// added: the Sprig functions the daemon offers (the rest of Sprig's map
// either clashes with a daemon function or is not offered).
var added = []string{
	// strings
	"trim", "trimAll", "trimPrefix", "upper", "lower", "title", "repeat", "substr",
	"trunc", "abbrev", "nospace", "initials", "wrap", "quote", "squote", "cat",
	"indent", "nindent", "plural", "snakecase", "camelcase", "kebabcase",
	"hasPrefix", "hasSuffix", "splitList", "splitn", "toString", "toStrings",
	// defaults and flow
	"default", "empty", "coalesce", "ternary", "fail",
	// regular expressions
	"regexMatch", "regexFindAll", "regexFind", "regexReplaceAll",
	"regexReplaceAllLiteral", "regexSplit", "regexQuoteMeta",
	// encoding and hashing
	"b64enc", "b64dec", "b32enc", "b32dec", "sha1sum", "sha256sum", "adler32sum",
	"toJson", "toPrettyJson", "toRawJson", "fromJson",
	// numbers
	"int", "int64", "float64", "add1", "max", "min", "floor", "ceil", "round",
	"until", "untilStep",
	// lists and dicts
	"list", "first", "last", "rest", "initial", "append", "prepend", "concat",
	"uniq", "without", "has", "compact", "sortAlpha", "dict", "hasKey", "keys",
	"values", "pluck", "pick", "omit", "merge", "set", "unset",
	// URLs and semantic versions
	"urlParse", "urlJoin", "semver", "semverCompare",
}

func funcs() template.FuncMap {
	all := sprig.TxtFuncMap()
	m := template.FuncMap{}
	for _, name := range added {
		if f, ok := all[name]; ok {
			m[name] = f
		}
	}
	for name, f := range daemonFuncs() {
		m[name] = f
	}
	return m
}

// store: the key store the cases read (the same pairs as in
// funcs_sprig_test.cpp).
var store = map[string]string{"/ja": "[1,2]", "/a/b": "x", "/a/ccc": "y", "/a/dd": "z"}

// daemonFuncs: the daemon's own functions that cases combine with Sprig's,
// with the daemon's signatures (docs/templates.md).
func daemonFuncs() template.FuncMap {
	return template.FuncMap{
		"getv": func(key string, v ...string) (string, error) {
			if val, ok := store[key]; ok {
				return val, nil
			}
			if len(v) > 0 {
				return v[0], nil
			}
			return "", errors.New("key does not exist: " + key)
		},
		"gets": func(pattern string) (keystore.KVPairs, error) {
			ks := keystore.KVPairs{}
			for k, v := range store {
				ok, err := path.Match(pattern, k)
				if err != nil {
					return nil, err
				}
				if ok {
					ks = append(ks, keystore.KVPair{Key: k, Value: v})
				}
			}
			sort.Slice(ks, func(i, j int) bool { return ks[i].Key < ks[j].Key })
			return ks, nil
		},
		"jsonArray": func(data string) ([]interface{}, error) {
			var ret []interface{}
			err := json.Unmarshal([]byte(data), &ret)
			return ret, err
		},
		"sortKVByLength": func(values []keystore.KVPair) []keystore.KVPair {
			sort.SliceStable(values, func(i, j int) bool { return len(values[i].Key) < len(values[j].Key) })
			return values
		},
		"reverse": func(values interface{}) interface{} {
			switch v := values.(type) {
			case []string:
				for i, j := 0, len(v)-1; i < j; i, j = i+1, j-1 {
					v[i], v[j] = v[j], v[i]
				}
			case []keystore.KVPair:
				for i, j := 0, len(v)-1; i < j; i, j = i+1, j-1 {
					v[i], v[j] = v[j], v[i]
				}
			case keystore.KVPairs:
				for i, j := 0, len(v)-1; i < j; i, j = i+1, j-1 {
					v[i], v[j] = v[j], v[i]
				}
			}
			return values
		},
		"add": func(a, b int) int { return a + b },
		"seq": func(first, last int) []int {
			var arr []int
			for i := first; i <= last; i++ {
				arr = append(arr, i)
			}
			return arr
		},
		"atoi": strconv.Atoi,
	}
}

type testCase struct {
	name   string
	tmpl   string
	out    string
	err    string
	hasErr bool
}

func run(c *testCase, fm template.FuncMap) {
	c.out, c.err, c.hasErr = "", "", false
	t, err := template.New("t").Funcs(fm).Parse(c.tmpl)
	if err != nil {
		c.err, c.hasErr = err.Error(), true
		return
	}
	var buf bytes.Buffer
	if err := t.Execute(&buf, nil); err != nil {
		c.err, c.hasErr = err.Error(), true
	}
	c.out = buf.String()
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
			cur = &testCase{name: strings.TrimPrefix(line, "=== ")}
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
		section("out", c.out)
		if c.hasErr {
			section("err", c.err)
		}
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: sprigref CASES_FILE")
		os.Exit(2)
	}
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	header, cases := readCases(f)
	fm := funcs()
	for _, c := range cases {
		run(c, fm)
	}
	writeCases(os.Stdout, header, cases)
}
