package main

// Random templates and data for differential runs against the C++ engine:
//
//	goref -gen [flags] COUNT FIRST_SEED
//
// writes COUNT cases, named "fuzz SEED", filled in with Go's outputs and
// errors. Case SEED depends on SEED and the flags only. Each case is a
// short template (a few statements, nesting up to three levels) over a map
// of random JSON data. Flags switch features off, to look past a known
// difference that would swamp a run:
//
//	-no-complex    imaginary and complex constants, 0xi-style numbers
//	-no-unicode    runes outside Latin-1
//	-no-strindex   %T of index into a string
//	-no-rangefield fields of dot inside range
//	-no-selfdecl   $x := $x
//	-no-known      all of the above
//	-no-funcvals   function-valued fields (.Bin .Var .Err of the data)
//
// and one switches a feature on for every case:
//
//	-delims        delimiters other than {{ }} (genDelims); without it,
//	               one case in twenty has them
//
// Cases whose result Go 1.19 and the engine legitimately disagree on are
// left out (see genKeep): the engine follows later Go releases in ranging
// over integers.

import (
	"flag"
	"fmt"
	"math/rand"
	"os"
	"regexp"
	"sort"
	"strconv"
	"strings"
)

type genOpts struct {
	complex, unicode, strIndex, rangeField, selfDecl, funcVals bool
}

type gen struct {
	r       *rand.Rand
	o       genOpts
	scopes  [][]string
	nvar    int
	inRange int
	inDef   bool // in a define or block: no template calls, so no recursion
	defs    []string
}

func generate(args []string) ([]string, []*testCase) {
	fs := flag.NewFlagSet("gen", flag.ExitOnError)
	noComplex := fs.Bool("no-complex", false, "no imaginary or complex constants")
	noUnicode := fs.Bool("no-unicode", false, "no runes outside Latin-1")
	noStrIndex := fs.Bool("no-strindex", false, "no %T of index into a string")
	noRangeField := fs.Bool("no-rangefield", false, "no fields of dot inside range")
	noSelfDecl := fs.Bool("no-selfdecl", false, "no $x := $x")
	noFuncVals := fs.Bool("no-funcvals", false, "no function-valued fields")
	noKnown := fs.Bool("no-known", false, "all of the -no flags but -no-funcvals")
	allDelims := fs.Bool("delims", false, "delimiters other than {{ }} in every case")
	fs.Parse(args)
	if fs.NArg() != 2 {
		fmt.Fprintln(os.Stderr, "usage: goref -gen [flags] COUNT FIRST_SEED")
		os.Exit(2)
	}
	count, err1 := strconv.Atoi(fs.Arg(0))
	first, err2 := strconv.ParseInt(fs.Arg(1), 10, 64)
	if err1 != nil || err2 != nil {
		fmt.Fprintln(os.Stderr, "goref -gen: COUNT and FIRST_SEED are numbers")
		os.Exit(2)
	}
	o := genOpts{
		complex:    !*noComplex && !*noKnown,
		unicode:    !*noUnicode && !*noKnown,
		strIndex:   !*noStrIndex && !*noKnown,
		rangeField: !*noRangeField && !*noKnown,
		selfDecl:   !*noSelfDecl && !*noKnown,
		funcVals:   !*noFuncVals,
	}
	var cases []*testCase
	for i := 0; i < count; i++ {
		seed := first + int64(i)
		g := &gen{r: rand.New(rand.NewSource(seed)), o: o}
		c := &testCase{name: fmt.Sprintf("fuzz %d", seed)}
		c.tmpl = g.template()
		c.data, c.hasData = g.data(), true
		if strings.Contains(c.tmpl, ".Bin") || strings.Contains(c.tmpl, ".Var") ||
			strings.Contains(c.tmpl, ".Err") {
			// Only templates that use the function-valued fields get them:
			// printed as part of their map they would show addresses.
			c.data = strings.TrimSuffix(c.data, "}") + `,"_funcs":true}`
		}
		choice := g.r.Intn(40)
		if *allDelims {
			choice = 2
		}
		switch choice {
		case 0:
			c.opt = "missingkey=error"
		case 1:
			c.opt = "missingkey=zero"
		case 2, 3:
			// The delimiters replace those of the generated template: nested
			// actions, comments and trim markers all meet them.
			d := genDelims[g.r.Intn(len(genDelims))]
			c.hasDelims, c.left, c.right = true, d[0], d[1]
			c.tmpl = strings.NewReplacer("{{", orDefault(d[0], "{{"), "}}", orDefault(d[1], "}}")).Replace(c.tmpl)
		}
		cases = append(cases, c)
	}
	header := []string{fmt.Sprintf("# goref -gen %s", strings.Join(args, " "))}
	return header, cases
}

// genDelims are the delimiter pairs of generated cases: the usual
// alternatives, pairs of one character, pairs that are the same, pairs that
// start like the default or like a comment or a trim marker, pairs of
// several bytes per rune, and an empty one (the default).
var genDelims = [][2]string{
	{"<<", ">>"}, {"[[", "]]"}, {"{%", "%}"}, {"<%=", "%>"}, {"{{{", "}}}"},
	{"<", ">"}, {"@", "@"}, {"|", "|"}, {"$", "$"}, {"((", "))"}, {"/*", "*/"},
	{"-{", "}-"}, {"{-", "-}"}, {"«", "»"}, {"<!--", "-->"}, {"", ">>"},
	{"<<", ""}, {"{", "}"}, {"]]", "[["}, {"..", ".."},
}

func orDefault(s, def string) string {
	if s == "" {
		return def
	}
	return s
}

var (
	funcAddress = regexp.MustCompile(`0x[0-9a-f]{5,}`)
	rangeInt    = regexp.MustCompile(`range can't iterate over -?[0-9]+$`)
)

// genKeep tells whether a generated case, filled in by Go, stays: not when
// Go's result shows function addresses, or when it depends on what later Go
// releases changed and the engine follows (range over an integer).
func genKeep(c *testCase) bool {
	if strings.Contains(c.data, `"_funcs"`) {
		if funcAddress.MatchString(c.out) || funcAddress.MatchString(c.err) {
			return false
		}
		// The length of a printed function shows how long its address is,
		// which the other literals below do not change.
		if strings.Contains(c.tmpl, "len") {
			return false
		}
		other := *c
		otherFuncAddresses = true
		run(&other)
		otherFuncAddresses = false
		if other.out != c.out || other.err != c.err {
			return false
		}
	}
	return !rangeInt.MatchString(c.err)
}

func (g *gen) pick(s ...string) string { return s[g.r.Intn(len(s))] }
func (g *gen) chance(n int) bool       { return g.r.Intn(n) == 0 }

// ---- data ----

func jsonText(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "null"
	case bool:
		return strconv.FormatBool(x)
	case int64:
		return strconv.FormatInt(x, 10)
	case float64:
		s := strconv.FormatFloat(x, 'g', -1, 64)
		if !strings.ContainsAny(s, ".e") {
			s += ".0"
		}
		return s
	case string:
		return jsonString(x)
	case []interface{}:
		var p []string
		for _, e := range x {
			p = append(p, jsonText(e))
		}
		return "[" + strings.Join(p, ",") + "]"
	case map[string]interface{}:
		var keys []string
		for k := range x {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		var p []string
		for _, k := range keys {
			p = append(p, jsonString(k)+":"+jsonText(x[k]))
		}
		return "{" + strings.Join(p, ",") + "}"
	}
	panic("jsonText")
}

func jsonString(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for _, r := range s {
		switch {
		case r == '"' || r == '\\':
			b.WriteByte('\\')
			b.WriteRune(r)
		case r < 0x20:
			fmt.Fprintf(&b, "\\u%04x", r)
		default:
			b.WriteRune(r)
		}
	}
	b.WriteByte('"')
	return b.String()
}

var dataStrings = []string{"", "x", "abc", "Hello, World", "a b", "<a href='x'>&amp;</a>", "\"q\"",
	"tab\there", "line\nbreak", "back\\slash", "%d", "{{.}}", " lead", "ÿ", "café", "\u00a0nbsp", "\x7f"}
var wideStrings = []string{"e\u0301", "\u05d0\u05d1", "\u2060", "\ufffe", "\u0378", "😀", "\U0001D11E",
	"日本", "\u200b", "\u2028", "Ω"}

func (g *gen) str() string {
	if g.o.unicode && g.chance(4) {
		return wideStrings[g.r.Intn(len(wideStrings))]
	}
	return dataStrings[g.r.Intn(len(dataStrings))]
}

func (g *gen) scalar() interface{} {
	switch g.r.Intn(6) {
	case 0:
		return []int64{0, 1, -1, 3, 17, 255, 65, 1 << 40, 9223372036854775807, -9223372036854775808}[g.r.Intn(10)]
	case 1:
		return []float64{0, 1.5, -2.25, 3, 0.1, 1e21, 1e-7, 123456.789, -0.5, 1e100}[g.r.Intn(10)]
	case 2:
		return g.r.Intn(2) == 0
	case 3:
		return nil
	default:
		return g.str()
	}
}

func (g *gen) list(n int) []interface{} {
	l := []interface{}{}
	for i := 0; i < n; i++ {
		l = append(l, g.scalar())
	}
	return l
}

func (g *gen) data() string {
	m := map[string]interface{}{
		"A":  []int64{0, 1, 2, 3, -1, 17, 255}[g.r.Intn(7)],
		"B":  g.str(),
		"F":  []float64{0, 1.5, 2, -0.25, 1e6, 1e21}[g.r.Intn(6)],
		"T":  g.r.Intn(2) == 0,
		"N":  nil,
		"Z":  int64(0),
		"ES": "",
		"E":  []interface{}{},
		"EM": map[string]interface{}{},
		"L":  g.list(g.r.Intn(4)),
		"LS": []interface{}{"a", g.str(), "c"},
		"LI": []interface{}{int64(1), int64(2), int64(3)},
		"M":  map[string]interface{}{"a": g.scalar(), "b": g.scalar(), "k": g.str()},
		"S":  map[string]interface{}{"A": int64(g.r.Intn(5)), "B": g.str(), "L": g.list(2)},
		"LM": []interface{}{map[string]interface{}{"X": int64(1)}, map[string]interface{}{"X": "two", "Y": g.scalar()}},
	}
	return jsonText(m)
}

// ---- templates ----

func (g *gen) template() string {
	var b strings.Builder
	g.scopes = [][]string{nil}
	if g.chance(4) {
		name := g.pick("d1", "d2")
		g.defs = append(g.defs, name)
		saved := g.scopes
		g.scopes = [][]string{nil}
		g.inDef = true
		b.WriteString(`{{define "` + name + `"}}` + g.stmts(1, 2) + `{{end}}`)
		g.inDef = false
		g.scopes = saved
	}
	b.WriteString(g.stmts(1+g.r.Intn(2), 0))
	return b.String()
}

func (g *gen) stmts(n, depth int) string {
	var b strings.Builder
	for i := 0; i < n; i++ {
		b.WriteString(g.stmt(depth))
	}
	return b.String()
}

var texts = []string{"a", " ", "\n", "x y", "  \n  ", "-", "}}", "{", "A\tB", "é", "<>&'\"", "%", "\\"}

func (g *gen) text() string {
	if g.o.unicode && g.chance(5) {
		return wideStrings[g.r.Intn(len(wideStrings))]
	}
	return texts[g.r.Intn(len(texts))]
}

func (g *gen) open() string {
	if g.chance(5) {
		return "{{- "
	}
	return "{{"
}

func (g *gen) close() string {
	if g.chance(5) {
		return " -}}"
	}
	return "}}"
}

func (g *gen) push() { g.scopes = append(g.scopes, nil) }
func (g *gen) pop()  { g.scopes = g.scopes[:len(g.scopes)-1] }
func (g *gen) declare(v string) {
	g.scopes[len(g.scopes)-1] = append(g.scopes[len(g.scopes)-1], v)
}

func (g *gen) visible() []string {
	vs := []string{"$"}
	for _, s := range g.scopes {
		vs = append(vs, s...)
	}
	return vs
}

func (g *gen) newVar() string {
	if vs := g.visible(); len(vs) > 1 && g.chance(4) {
		return vs[g.r.Intn(len(vs))] // shadowing
	}
	g.nvar++
	return fmt.Sprintf("$v%d", g.nvar)
}

func (g *gen) body(depth int) string {
	g.push()
	n := 1
	if g.chance(4) {
		n = 2
	}
	s := g.stmts(n, depth+1)
	g.pop()
	return s
}

func (g *gen) stmt(depth int) string {
	k := g.r.Intn(20)
	if depth >= 2 && k >= 9 {
		k = g.r.Intn(9)
	}
	switch k {
	case 0, 1:
		return g.text()
	case 2, 3, 4, 5:
		return g.open() + g.pipeline(true) + g.close()
	case 6:
		v := g.newVar()
		op := ":="
		if vs := g.visible(); len(vs) > 1 && g.chance(3) {
			v, op = vs[1+g.r.Intn(len(vs)-1)], "="
		}
		pipe := g.pipeline(false)
		if g.o.selfDecl && g.chance(8) {
			pipe = v
		}
		s := g.open() + v + " " + op + " " + pipe + g.close()
		if op == ":=" {
			g.declare(v)
		}
		return s
	case 7:
		switch g.r.Intn(30) {
		case 0:
			return "{{/* c */ }}"
		case 1:
			return "{{- /* c\n */ -}}"
		default:
			return "{{/* " + g.pick("c", "", "*", "}}") + " */}}"
		}
	case 8:
		if g.inRange > 0 && g.chance(2) {
			return "{{" + g.pick("break", "continue") + "}}"
		}
		if len(g.defs) > 0 && !g.inDef && g.chance(2) {
			return `{{template "` + g.defs[g.r.Intn(len(g.defs))] + `" ` + g.operand(1) + "}}"
		}
		if !g.chance(8) {
			return g.open() + g.pipeline(true) + g.close()
		}
		return g.pick("{{end}}", "{{else}}", "{{break}}", "{{", "}}{{", "{{template \"nope\"}}", "{{.A", "{{define \"x\"}}{{end}}", "{{)}}", "{{(}}", "{{nil}}", "{{.A.}}", "{{$}}", "{{ }}", "{{$nope}}", "{{.B|}}", "{{|.B}}")
	case 9, 10:
		// A parenthesized pipeline of the condition may declare a variable,
		// known up to the {{end}}.
		g.push()
		defer g.pop()
		s := g.open() + "if " + g.pipeline(false) + g.close() + g.body(depth)
		for g.chance(3) {
			s += "{{else if " + g.pipeline(false) + "}}" + g.body(depth)
		}
		if g.chance(2) {
			s += g.open() + "else" + g.close() + g.body(depth)
		}
		return s + g.open() + "end" + g.close()
	case 11, 12:
		g.push()
		defer g.pop()
		s := g.open() + "with " + g.pipeline(false) + g.close() + g.body(depth)
		if g.chance(2) {
			s += "{{else}}" + g.body(depth)
		}
		return s + "{{end}}"
	case 13, 14, 15:
		g.push()
		head := ""
		switch g.r.Intn(4) {
		case 0:
			v := g.newVar()
			head = v + " := "
			g.declare(v)
		case 1:
			a, b := g.newVar(), g.newVar()
			head = a + ", " + b + " := "
			g.declare(a)
			g.declare(b)
		}
		over := g.pick(".L", ".LS", ".LI", ".M", ".E", ".EM", ".LM", ".B", ".N", ".Missing", "(count 3)", "(strs)", "(kvs)", "(makemap \"a\" \"b\")", ".S", "nil", "(mapOfThree)", ".T", ".F")
		if g.chance(5) {
			over = g.pipeline(false)
		}
		g.inRange++
		s := g.open() + "range " + head + over + g.close() + g.stmts(1, depth+1)
		g.inRange--
		g.pop()
		if g.chance(3) {
			s += "{{else}}" + g.body(depth)
		}
		return s + "{{end}}"
	case 16:
		name := g.pick("b1", "b2", "b3", "b4", "d1")
		g.defs = append(g.defs, name)
		arg := g.operand(1) // parsed in the enclosing scope, as in Go
		saved, savedDef := g.scopes, g.inDef
		g.scopes = [][]string{nil}
		g.inDef = true
		s := `{{block "` + name + `" ` + arg + "}}" + g.stmts(1, depth+1) + "{{end}}"
		g.scopes, g.inDef = saved, savedDef
		return s
	default:
		return g.open() + g.pipeline(true) + g.close()
	}
}

// pipeline: commands joined by |, after an optional declaration.
func (g *gen) pipeline(mayDecl bool) string {
	var cmds []string
	n := 1
	for n < 3 && g.chance(4) {
		n++
	}
	for i := 0; i < n; i++ {
		cmds = append(cmds, g.command(i > 0))
	}
	s := strings.Join(cmds, " | ")
	if mayDecl && g.chance(10) {
		v := g.newVar()
		s = v + " := " + s
		g.declare(v)
	}
	return s
}

type fn struct {
	name  string
	arity int // -1: variadic
}

var funcs = []fn{
	{"and", -1}, {"or", -1}, {"not", 1}, {"len", 1}, {"index", -1}, {"slice", -1},
	{"print", -1}, {"printf", -1}, {"println", -1}, {"html", -1}, {"js", -1}, {"urlquery", -1},
	{"eq", -1}, {"ne", 2}, {"lt", 2}, {"le", 2}, {"gt", 2}, {"ge", 2}, {"call", -1},
	{"echo", 1}, {"add", 2}, {"join", 2}, {"fail", 1}, {"opt", -1}, {"kv", 2},
	{"kvs", 0}, {"strs", 0}, {"fl", 1}, {"nilf", 0}, {"die", 0}, {"makemap", -1}, {"count", 1},
	{"oneArg", 1}, {"twoArgs", 2}, {"dddArg", -1}, {"zeroArgs", 0}, {"returnInt", 0},
	{"valueString", 1}, {"mapOfThree", 0}, {"fsum", -1}, {"anyList", 1}, {"anyMap", 1},
	{"neg", 1}, {"uns", 1}, {"i64", 1}, {"ui", 1}, {"u8", 1},
}

func (g *gen) command(piped bool) string {
	switch g.r.Intn(6) {
	case 0, 1, 2:
		if !piped {
			return g.operand(2)
		}
		fallthrough
	default:
		f := funcs[g.r.Intn(len(funcs))]
		if piped && f.name == "count" {
			f = fn{"print", -1}
		}
		n := f.arity
		if piped && n > 0 {
			n-- // the piped value is the last argument
		}
		if n < 0 {
			n = g.r.Intn(4)
		}
		if g.chance(6) {
			n += g.pick2(-1, 1)
			if n < 0 {
				n = 0
			}
		}
		parts := []string{f.name}
		switch f.name {
		case "printf":
			if n > 0 || g.chance(2) {
				parts = append(parts, g.format())
				if n > 0 {
					n--
				}
			}
		case "call":
			if g.chance(3) {
				if g.o.funcVals {
					parts = append(parts, g.pick(".Bin", ".Var", ".Err", ".A", ".N", ".Missing", "nil", "(echo .Bin)"))
				} else {
					parts = append(parts, g.pick(".A", ".N", ".Missing", "nil"))
				}
			}
		case "index", "slice":
			parts = append(parts, g.pick(".L", ".LS", ".LI", ".M", ".B", ".S", ".N", ".E", ".LM", `"abc"`, ".A"))
		}
		for i := 0; i < n; i++ {
			if f.name == "count" {
				// count allocates its argument's worth of elements
				parts = append(parts, g.pick("0", "3", "-1", ".A", ".Z", "1.5", `"x"`, ".N", ".M", "'a'"))
				continue
			}
			parts = append(parts, g.typed(paramKinds[f.name], i))
		}
		if f.name == "printf" && !g.o.strIndex {
			for i := range parts {
				if strings.HasPrefix(parts[i], "(index ") || strings.HasPrefix(parts[i], "(slice ") {
					parts[i] = "1"
				}
			}
		}
		return strings.Join(parts, " ")
	}
}

// The parameter kinds of the typed functions, the last one repeating:
// s string, i int, u uint, f float64, b bool, l list, m map, S []string.
var paramKinds = map[string]string{
	"add": "ii", "upper": "s", "join": "Ss", "fail": "s", "opt": "s", "kv": "ss", "fl": "f",
	"makemap": "s", "count": "i", "oneArg": "s", "twoArgs": "ss", "dddArg": "is", "valueString": "s",
	"fsum": "f", "anyList": "l", "anyMap": "m", "neg": "b", "uns": "u", "i64": "i", "ui": "i", "u8": "i", "len": "l", "not": "b",
	"and": "b", "or": "b", "lt": "i", "le": "f", "gt": "s", "ge": "i", "eq": "i", "ne": "s",
}

// typed gives an operand that mostly fits parameter i of the kinds.
func (g *gen) typed(kinds string, i int) string {
	if kinds == "" || g.chance(3) {
		return g.operand(1)
	}
	if i >= len(kinds) {
		i = len(kinds) - 1
	}
	switch kinds[i] {
	case 's':
		return g.pick(".B", ".ES", ".M.k", ".S.B", g.stringLit(), g.stringLit(), "(print .B)", "(print .A)")
	case 'i':
		return g.pick(".A", ".Z", ".S.A", "(len .L)", "returnInt", g.number(), g.number(), "1", "-3",
			g.sized())
	case 'u':
		return g.pick(".A", ".Z", "3", "0", "-1", "18446744073709551615", g.number(), g.sized())
	case 'f':
		return g.pick(".F", ".A", g.number(), g.number(), "1.5", "-0.25", g.sized())
	case 'b':
		return g.pick(".T", "true", "false", "(not .T)", "(eq .A 1)")
	case 'l':
		return g.pick(".L", ".LS", ".LI", ".E", ".LM", ".S.L", "(strs)", "(kvs)", ".B", ".M")
	case 'm':
		return g.pick(".M", ".EM", ".S", "(mapOfThree)", `(makemap "a" "b")`)
	case 'S':
		return g.pick("(strs)", ".LS")
	}
	return g.operand(1)
}

// sized gives a number of another Go type than int: int64, uint, uint8 or
// float64, which a parameter of type int does not take.
func (g *gen) sized() string {
	return "(" + g.pick("i64", "ui", "u8", "fl") + " " + g.pick("2", ".A", "-1", "0") + ")"
}

func (g *gen) pick2(a, b int) int {
	if g.chance(2) {
		return a
	}
	return b
}

func (g *gen) operand(depth int) string {
	switch g.r.Intn(12) {
	case 0, 1, 2:
		return g.field()
	case 3:
		vs := g.visible()
		v := vs[g.r.Intn(len(vs))]
		if g.chance(60) {
			v = "$undef"
		}
		if g.chance(4) {
			v += g.pick(".A", ".B", ".L", ".M.a", ".X", ".S.L")
		}
		return v
	case 4, 5:
		return g.number()
	case 6, 7:
		return g.stringLit()
	case 8:
		return g.pick("true", "false", "nil", ".", "$")
	case 9:
		if depth > 0 {
			// A declaration here stays known to the end of the enclosing
			// control structure (even when "and" or "or" skips it).
			s := "(" + g.pipeline(true) + ")"
			if g.chance(5) {
				s += g.pick(".A", ".X", ".a")
			}
			return s
		}
		return g.field()
	default:
		return g.field()
	}
}

func (g *gen) field() string {
	if g.inRange > 0 && !g.o.rangeField {
		// dot is an element here: only fields from the root
		return g.pick("$.A", "$.B", "$.L", "$.M", "$.S.A", ".")
	}
	if !g.o.funcVals {
		return g.pick(".A", ".B", ".F", ".T", ".N", ".Z", ".ES", ".E", ".EM", ".L", ".LS", ".LI", ".M",
			".M.a", ".M.k", ".M.zz", ".S", ".S.A", ".S.L", ".LM", ".Missing", ".N.x", ".A.x", ".B.x",
			".Missing.x", ".M.a.b", ".S.Missing", "$.A", "$.S.B", ".", ".X", ".Key")
	}
	return g.pick(".A", ".B", ".F", ".T", ".N", ".Z", ".ES", ".E", ".EM", ".L", ".LS", ".LI", ".M",
		".M.a", ".M.k", ".M.zz", ".S", ".S.A", ".S.L", ".LM", ".Missing", ".N.x", ".A.x", ".B.x",
		".Missing.x", ".Bin", ".Var", ".Err", ".M.a.b", ".S.Missing", "$.A", "$.S.B", ".", ".X", ".Key")
}

var numbers = []string{"0", "-0", "1", "-1", "7_3", "0b101", "0B1_0", "0o17", "0O17", "017", "08", "0x1F",
	"0X_1f", "1e3", "1E-2", "1.5", ".5", "5.", "-.5", "+5", "0x1p-2", "0x1.8p1", "0X1P4", "1_000.5",
	"0.e1", "00", "-0x10", "+0b1",
	"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
	"18446744073709551615", "18446744073709551616", "1e400", "-1e400", "4.9e-324", "1e-400",
	"1.7976931348623157e308", "0x7fffffffffffffff", "0xffffffffffffffff",
	"'a'", "'\\n'", "'\\x41'", "'\\u00e9'", "'\\U0001F600'", "'\\''", "'\\\\'",
	"'\\101'", "'é'", "'\\t'", "'\\a'"}
var badNumbers = []string{"1__0", "1_", "0x", "0b", "0o", "1e", "0x1p", "'ab'", "''", "'\\400'", "0b2", "09",
	"1.2.3", "0x1.p", "1e+", "--1", "0_x1", "1e1_0", "0x_", "0_1", "0_.5"}
var complexNumbers = []string{"1i", "2.5i", "0x1p2i", "1+2i", "-1-1i", "0i", "0xi", "0x1i", "1e2i", "07i", "1+0i"}

func (g *gen) number() string {
	if g.o.complex && g.chance(12) {
		return complexNumbers[g.r.Intn(len(complexNumbers))]
	}
	switch g.r.Intn(4) {
	case 0:
		n := g.r.Int63n(1000) - 100
		switch g.r.Intn(5) {
		case 0:
			if n >= 0 {
				return fmt.Sprintf("0x%x", n)
			}
		case 1:
			if n >= 0 {
				return fmt.Sprintf("0o%o", n)
			}
		case 2:
			if n >= 0 {
				return fmt.Sprintf("0b%b", n)
			}
		}
		return strconv.FormatInt(n, 10)
	case 1:
		f := (g.r.Float64() - 0.3) * []float64{1, 100, 1e10, 1e-5}[g.r.Intn(4)]
		return strconv.FormatFloat(f, g.pick("e", "f", "g")[0], g.r.Intn(6)-1, 64)
	default:
		if g.chance(6) {
			return badNumbers[g.r.Intn(len(badNumbers))]
		}
		return numbers[g.r.Intn(len(numbers))]
	}
}

var stringLits = []string{`""`, `"x"`, `"abc"`, `"a b"`, `"\t"`, `"\n"`, `"\x41"`, `"\xff"`, `"\u00e9"`,
	`"\"q\""`, `"\\"`, `"<b>&amp;</b>"`, `"a'b"`, `"%"`, "`raw`", "`raw\nline`", "`\\n`", `"\a\b\f\v"`,
	`"\101"`, `"{{"`, `"}}"`, `"ÿ"`, `"1"`, `"-2"`, `"true"`}
var wideLits = []string{`"\u2060"`, `"\U0001F600"`, `"\ufffe"`, `"\u0378"`, `"e\u0301"`, `"\u05d0"`,
	`"日本"`, `"😀"`, "`Ω`", `"\u2028"`, `"\U0010FFFF"`, `"\ud800"`, `"\U00110000"`}

var badLits = []string{`"unterminated`, `"\q"`, `"a\` + "\n" + `b"`, "`unterminated", `"\x4"`, `"\u12"`, `"\400"`}

func (g *gen) stringLit() string {
	if g.chance(40) {
		return badLits[g.r.Intn(len(badLits))]
	}
	if g.o.unicode && g.chance(4) {
		return wideLits[g.r.Intn(len(wideLits))]
	}
	return stringLits[g.r.Intn(len(stringLits))]
}

// format builds a printf format string literal.
func (g *gen) format() string {
	var b strings.Builder
	n := 1 + g.r.Intn(2)
	for i := 0; i < n; i++ {
		if g.chance(3) {
			b.WriteString(g.pick("a", " ", "=", "[", "|"))
		}
		b.WriteByte('%')
		for f := g.r.Intn(3); f > 0; f-- {
			b.WriteByte("+-# 0"[g.r.Intn(5)])
		}
		if g.chance(6) {
			fmt.Fprintf(&b, "[%d]", 1+g.r.Intn(3))
		}
		if g.chance(3) {
			if g.chance(6) {
				b.WriteByte('*')
			} else {
				b.WriteString(strconv.Itoa(g.r.Intn(12)))
			}
		}
		if g.chance(3) {
			b.WriteByte('.')
			if !g.chance(4) {
				b.WriteString(strconv.Itoa(g.r.Intn(8)))
			}
		}
		// No %p: Go prints the address of a map or list.
		b.WriteByte("vvvdsqxXfFeEgGtcUobT%!wz"[g.r.Intn(24)])
	}
	if g.chance(5) {
		b.WriteByte('%')
	}
	return strconv.Quote(b.String())
}
