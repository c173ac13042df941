package main

// Pulls the templates out of the _test.go files of Go's text/template (and
// its parse package) with go/ast: the inputs of the test tables, and every
// other string constant that holds an action. Expected results are not
// taken over: Go recomputes them on JSON data, which stands in for the
// Go values of the tests (tValJSON approximates their tVal: its fields,
// without the methods).

import (
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
)

const tValJSON = `{"True":true,"I":17,"U16":16,"X":"x","S":"xyz","FloatZero":0.0,` +
	`"U":{"V":"v"},"V0":{},"V1":{},"V2":null,"W0":{},"W1":{},"W2":null,` +
	`"SI":[3,4,5],"SICap":[0,0,0,0,0],"SIEmpty":[],"SB":[true,false],"AI":[3,4,5],` +
	`"MSI":{"one":1,"two":2,"three":3},"MSIone":{"one":1},"MSIEmpty":{},"MXI":{"one":1},` +
	`"MII":{"1":1},"MI32S":{"1":"one","2":"two"},"MI64S":{"2":"i642","3":"i643"},` +
	`"MUI32S":{"2":"u322","3":"u323"},"MUI64S":{"2":"ui642","3":"ui643"},` +
	`"MI8S":{"2":"i82","3":"i83"},"MUI8S":{"2":"u82","3":"u83"},` +
	`"SMSI":[{"one":1,"two":2},{"eleven":11,"twelve":12}],` +
	`"Empty0":null,"Empty1":3,"Empty2":"empty2","Empty3":[7,8],"Empty4":{"V":"UinEmpty"},` +
	`"NonEmptyInterface":{"X":"x"},"NonEmptyInterfacePtS":["a","b"],"NonEmptyInterfaceNil":null,` +
	`"NonEmptyInterfaceTypedNil":null,"Str":"foozle","Err":"erroozle",` +
	`"PI":23,"PS":"a string","PSI":[21,22,23],"NIL":null,"_tfuncs":true}`

// A test table: which fields of its elements hold the name, the template
// and the data, and how the template text is completed.
type table struct {
	name, input, data int // field indexes; -1 when absent
	wrap              func(string) string
	delims            string
}

func wrapIn(prefix, suffix string) func(string) string {
	return func(s string) string { return prefix + s + suffix }
}

func tables(dir string) map[string]table {
	read := func(name string) string {
		b, err := os.ReadFile(filepath.Join(dir, "testdata", name))
		if err != nil {
			return ""
		}
		return string(b)
	}
	// multiExecTests run against the definitions of multiText1 and
	// multiText2; templateFileExecTests against two template files.
	multi := `{{define "x"}}TEXT{{end}}{{define "dotV"}}{{.V}}{{end}}` +
		`{{define "dot"}}{{.}}{{end}}{{define "nested"}}{{template "dot" .}}{{end}}`
	files := `{{define "tmpl1.tmpl"}}` + read("tmpl1.tmpl") + `{{end}}` +
		`{{define "tmpl2.tmpl"}}` + read("tmpl2.tmpl") + `{{end}}`
	return map[string]table{
		"execTests":             {0, 1, 3, nil, ""},
		"multiExecTests":        {0, 1, 3, wrapIn(multi, ""), ""},
		"templateFileExecTests": {0, 1, 3, wrapIn(files, ""), ""},
		"parseTests":            {0, 1, -1, nil, ""},
		"errorTests":            {0, 1, -1, nil, ""},
		"isEmptyTests":          {0, 1, -1, nil, ""},
		"multiParseTests":       {0, 1, -1, nil, ""},
		"lexTests":              {0, 1, -1, nil, ""},
		"lexPosTests":           {0, 1, -1, nil, ""},
		"lexDelimTests":         {0, 1, -1, nil, "$$ @@"},
		"cmpTests":              {-1, 0, -1, wrapIn("{{", "}}"), ""},
		"numberTests":           {-1, 0, -1, wrapIn(`{{printf "%T %v" `, "}}"), ""},
	}
}

type extractor struct {
	fset   *token.FileSet
	consts map[string]string // package-level string constants and variables
	seen   map[string]bool
	cases  []*testCase
	counts map[string]int
}

// str evaluates a constant string expression: literals, concatenations and
// names of string constants.
func (x *extractor) str(e ast.Expr) (string, bool) {
	switch e := e.(type) {
	case *ast.BasicLit:
		if e.Kind == token.STRING {
			s, err := strconv.Unquote(e.Value)
			return s, err == nil
		}
	case *ast.ParenExpr:
		return x.str(e.X)
	case *ast.BinaryExpr:
		if e.Op == token.ADD {
			a, ok1 := x.str(e.X)
			b, ok2 := x.str(e.Y)
			return a + b, ok1 && ok2
		}
	case *ast.Ident:
		s, ok := x.consts[e.Name]
		return s, ok
	}
	return "", false
}

// data renders a data expression of a test table as JSON; false when it
// has no JSON form.
func (x *extractor) data(e ast.Expr) (string, bool) {
	switch e := e.(type) {
	case *ast.Ident:
		switch e.Name {
		case "tVal", "iVal":
			return tValJSON, true
		case "tSliceOfNil":
			return "[null]", true
		case "nil":
			return "null", true
		case "true", "false":
			return e.Name, true
		}
	case *ast.UnaryExpr:
		if e.Op == token.AND {
			return x.data(e.X)
		}
		if e.Op == token.SUB {
			if d, ok := x.data(e.X); ok && !strings.HasPrefix(d, "-") {
				return "-" + d, true
			}
		}
	case *ast.BasicLit:
		switch e.Kind {
		case token.STRING:
			s, _ := strconv.Unquote(e.Value)
			return strconv.Quote(s), true
		case token.INT:
			if i, err := strconv.ParseInt(e.Value, 0, 64); err == nil {
				return strconv.FormatInt(i, 10), true
			}
		case token.FLOAT:
			if f, err := strconv.ParseFloat(e.Value, 64); err == nil {
				s := strconv.FormatFloat(f, 'g', -1, 64)
				if !strings.ContainsAny(s, ".eE") {
					s += ".0"
				}
				return s, true
			}
		case token.CHAR:
			if r, _, _, err := strconv.UnquoteChar(e.Value[1:len(e.Value)-1], '\''); err == nil {
				return strconv.Itoa(int(r)), true
			}
		}
	case *ast.CompositeLit:
		var parts []string
		switch t := e.Type.(type) {
		case *ast.MapType:
			for _, el := range e.Elts {
				kv, ok := el.(*ast.KeyValueExpr)
				if !ok {
					return "", false
				}
				k, ok1 := x.data(kv.Key)
				v, ok2 := x.data(kv.Value)
				if !ok1 || !ok2 {
					return "", false
				}
				if !strings.HasPrefix(k, `"`) {
					k = strconv.Quote(k)
				}
				parts = append(parts, k+":"+v)
			}
			return "{" + strings.Join(parts, ",") + "}", true
		case *ast.ArrayType:
			for _, el := range e.Elts {
				v, ok := x.data(el)
				if !ok {
					return "", false
				}
				parts = append(parts, v)
			}
			return "[" + strings.Join(parts, ",") + "]", true
		default:
			_ = t
		}
	}
	return "", false
}

func (x *extractor) add(name, tmpl, data, delims string) {
	// Function-valued fields print as addresses: only templates that use
	// them get them.
	if data == tValJSON && !strings.Contains(tmpl, "Func") {
		data = strings.Replace(data, `,"_tfuncs":true`, "", 1)
	}
	key := tmpl + "\x00" + data + "\x00" + delims
	if x.seen[key] {
		return
	}
	x.seen[key] = true
	c := &testCase{name: name, tmpl: tmpl, data: data, hasData: data != ""}
	if delims != "" {
		c.setDelims(delims)
	}
	x.cases = append(x.cases, c)
	x.counts[strings.Fields(name)[0]]++
}

func (x *extractor) file(path string, tabs map[string]table) {
	f, err := parser.ParseFile(x.fset, path, nil, 0)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	base := filepath.Base(path)
	type span struct{ from, to token.Pos }
	var done []span
	// The tables.
	for _, d := range f.Decls {
		g, ok := d.(*ast.GenDecl)
		if !ok || g.Tok != token.VAR {
			continue
		}
		for _, s := range g.Specs {
			vs := s.(*ast.ValueSpec)
			for i, id := range vs.Names {
				tab, ok := tabs[id.Name]
				if !ok || i >= len(vs.Values) {
					continue
				}
				lit, ok := vs.Values[i].(*ast.CompositeLit)
				if !ok {
					continue
				}
				done = append(done, span{lit.Pos(), lit.End()})
				for n, el := range lit.Elts {
					row, ok := el.(*ast.CompositeLit)
					if !ok || tab.input >= len(row.Elts) {
						continue
					}
					input, ok := x.str(row.Elts[tab.input])
					if !ok {
						continue
					}
					name := strconv.Itoa(n)
					if tab.name >= 0 {
						if s, ok := x.str(row.Elts[tab.name]); ok {
							name = s
						}
					} else {
						name = input
					}
					data := tValJSON
					if tab.data >= 0 && tab.data < len(row.Elts) {
						if d, ok := x.data(row.Elts[tab.data]); ok {
							data = d
						}
					}
					if tab.wrap != nil {
						input = tab.wrap(input)
					}
					x.add(fmt.Sprintf("%s %s/%s", base, id.Name, oneLine(name)), input, data, tab.delims)
				}
			}
		}
	}
	// Every other string constant holding an action, with tVal as data.
	ast.Inspect(f, func(n ast.Node) bool {
		if n == nil {
			return false
		}
		for _, s := range done {
			if n.Pos() >= s.from && n.End() <= s.to {
				return false
			}
		}
		e, ok := n.(ast.Expr)
		if !ok {
			return true
		}
		switch e.(type) {
		case *ast.BasicLit, *ast.BinaryExpr:
		default:
			return true
		}
		s, ok := x.str(e)
		if !ok {
			return true
		}
		if strings.Contains(s, "{{") {
			line := x.fset.Position(e.Pos()).Line
			x.add(fmt.Sprintf("%s line %d", base, line), s, tValJSON, "")
		}
		return false
	})
}

func oneLine(s string) string {
	s = strconv.Quote(s)
	return s[1 : len(s)-1]
}

// consts collects the package-level string constants and variables of the
// files in dir (multiText1, raw, ...).
func (x *extractor) collectConsts(paths []string) {
	for pass := 0; pass < 2; pass++ { // a second pass resolves constants built from others
		for _, p := range paths {
			f, err := parser.ParseFile(x.fset, p, nil, 0)
			if err != nil {
				continue
			}
			for _, d := range f.Decls {
				g, ok := d.(*ast.GenDecl)
				if !ok || (g.Tok != token.CONST && g.Tok != token.VAR) {
					continue
				}
				for _, s := range g.Specs {
					vs := s.(*ast.ValueSpec)
					for i, id := range vs.Names {
						if i < len(vs.Values) {
							if v, ok := x.str(vs.Values[i]); ok {
								x.consts[id.Name] = v
							}
						}
					}
				}
			}
		}
	}
	// Computed from the int size in exec_test.go; ints have 64 bits here.
	x.consts["bigInt"] = "0x7fffffffffffffff"
	x.consts["bigUint"] = "0x8000000000000000"
}

func extract(dir string) ([]string, []*testCase) {
	x := &extractor{fset: token.NewFileSet(), consts: map[string]string{},
		seen: map[string]bool{}, counts: map[string]int{}}
	var paths []string
	for _, pat := range []string{"*_test.go", "parse/*_test.go"} {
		m, _ := filepath.Glob(filepath.Join(dir, pat))
		sort.Strings(m)
		paths = append(paths, m...)
	}
	if len(paths) == 0 {
		fmt.Fprintln(os.Stderr, "goref: no _test.go files in", dir)
		os.Exit(1)
	}
	x.collectConsts(paths)
	tabs := tables(dir)
	for _, p := range paths {
		x.file(p, tabs)
	}
	header := []string{
		"# Generated by tests/texttemplate/regen; do not edit. The templates of the",
		"# tests of Go's text/template (" + goVersion(dir) + "), run on JSON data with the",
		"# test functions of goref; outputs and errors are Go's.",
	}
	var names []string
	for k := range x.counts {
		names = append(names, k)
	}
	sort.Strings(names)
	for _, k := range names {
		header = append(header, fmt.Sprintf("#   %s: %d cases", k, x.counts[k]))
	}
	return header, x.cases
}

// goVersion reads the VERSION file of the Go tree that dir belongs to.
func goVersion(dir string) string {
	b, err := os.ReadFile(filepath.Join(dir, "..", "..", "..", "VERSION"))
	if err != nil {
		return "unknown Go version"
	}
	v := strings.SplitN(string(b), "\n", 2)[0]
	// Major and minor release only: patch releases leave the package alone.
	if p := strings.Split(v, "."); len(p) > 2 {
		v = p[0] + "." + p[1]
	}
	return v
}
