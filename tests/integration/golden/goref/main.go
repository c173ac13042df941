// goref renders the golden templates with Go's own text/template, with the
// same values the daemon reads from data/values.json and the same functions
// the templates use, and writes the results into expected/.
//
//	go run . GOLDEN_DIR
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"text/template"
)

type KVPair struct {
	Key   string
	Value string
}

type store map[string]string

func flatten(node interface{}, key string, vars store) {
	switch n := node.(type) {
	case map[string]interface{}:
		for k, v := range n {
			flatten(v, path.Join(key, k), vars)
		}
	case []interface{}:
		for i, v := range n {
			flatten(v, path.Join(key, strconv.Itoa(i)), vars)
		}
	case string:
		vars[key] = n
	case bool:
		vars[key] = strconv.FormatBool(n)
	case float64:
		vars[key] = strconv.FormatFloat(n, 'f', -1, 64)
	}
}

func terms(p string) []string { return strings.Split(path.Clean(p), "/") }

func startsWith(a, b []string) bool {
	if len(a) < len(b) {
		return false
	}
	for i := range b {
		if a[i] != b[i] {
			return false
		}
	}
	return true
}

func uniqSorted(m map[string]bool) []string {
	out := []string{}
	for k := range m {
		out = append(out, k)
	}
	sort.Strings(out)
	return out
}

func (s store) funcs() template.FuncMap {
	get := func(key string) (KVPair, error) {
		v, ok := s[key]
		if !ok {
			return KVPair{}, fmt.Errorf("key does not exist: %s", key)
		}
		return KVPair{key, v}, nil
	}
	gets := func(pattern string) ([]KVPair, error) {
		out := []KVPair{}
		for k, v := range s {
			m, err := path.Match(pattern, k)
			if err != nil {
				return nil, err
			}
			if m {
				out = append(out, KVPair{k, v})
			}
		}
		sort.Slice(out, func(i, j int) bool { return out[i].Key < out[j].Key })
		return out, nil
	}
	return template.FuncMap{
		"get": get,
		"getv": func(key string, v ...string) (string, error) {
			kv, err := get(key)
			if err != nil && len(v) > 0 {
				return v[0], nil
			}
			return kv.Value, err
		},
		"gets": gets,
		"getvs": func(pattern string) ([]string, error) {
			kvs, err := gets(pattern)
			out := []string{}
			for _, kv := range kvs {
				out = append(out, kv.Value)
			}
			sort.Strings(out)
			return out, err
		},
		"exists": func(key string) bool { _, ok := s[key]; return ok },
		"ls": func(dir string) []string {
			want := terms(dir)
			seen := map[string]bool{}
			for k := range s {
				if k == dir {
					seen[path.Base(k)] = true
				} else if startsWith(terms(path.Dir(k)), want) {
					rest := strings.TrimPrefix(strings.TrimPrefix(k, dir), "/")
					seen[strings.SplitN(rest, "/", 2)[0]] = true
				}
			}
			return uniqSorted(seen)
		},
		"lsdir": func(dir string) []string {
			want := terms(dir)
			seen := map[string]bool{}
			for k := range s {
				if strings.HasPrefix(k, dir) {
					t := terms(path.Dir(k))
					if startsWith(t, want) && len(t) > len(want) {
						seen[t[len(want)]] = true
					}
				}
			}
			return uniqSorted(seen)
		},
		"base":       path.Base,
		"dir":        path.Dir,
		"split":      strings.Split,
		"join":       strings.Join,
		"toUpper":    strings.ToUpper,
		"contains":   strings.Contains,
		"replace":    strings.Replace,
		"trimSuffix": strings.TrimSuffix,
		"atoi":       strconv.Atoi,
		"add":        func(a, b int) int { return a + b },
		"seq": func(first, last int) []int {
			out := []int{}
			for i := first; i <= last; i++ {
				out = append(out, i)
			}
			return out
		},
		"json": func(data string) (map[string]interface{}, error) {
			var ret map[string]interface{}
			err := json.Unmarshal([]byte(data), &ret)
			return ret, err
		},
	}
}

func main() {
	dir := os.Args[1]
	raw, err := os.ReadFile(filepath.Join(dir, "data", "values.json"))
	if err != nil {
		panic(err)
	}
	var doc map[string]interface{}
	if err := json.Unmarshal(raw, &doc); err != nil {
		panic(err)
	}
	vars := store{}
	flatten(doc, "/", vars)
	names, _ := filepath.Glob(filepath.Join(dir, "conf", "templates", "*.tmpl"))
	for _, name := range names {
		t, err := template.New(filepath.Base(name)).Funcs(vars.funcs()).ParseFiles(name)
		if err != nil {
			panic(err)
		}
		var out strings.Builder
		if err := t.Execute(&out, nil); err != nil {
			panic(err)
		}
		dest := strings.TrimSuffix(filepath.Base(name), ".tmpl")
		if err := os.WriteFile(filepath.Join(dir, "expected", dest), []byte(out.String()), 0644); err != nil {
			panic(err)
		}
	}
}
