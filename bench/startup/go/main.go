// The reference for a one-time start: the least a Go program does for what
// `quillet -onetime` does with the env backend and one resource — read a
// template, take one environment value, write the file.
//
//	onetime TEMPLATE DEST
package main

import (
	"os"
	"text/template"
)

func main() {
	t := template.Must(template.New("app.tmpl").Funcs(template.FuncMap{
		"getv": func(key string) string { return os.Getenv("APP_NAME") },
	}).ParseFiles(os.Args[1]))
	f, err := os.Create(os.Args[2])
	if err != nil {
		panic(err)
	}
	if err := t.Execute(f, nil); err != nil {
		panic(err)
	}
	if err := f.Close(); err != nil {
		panic(err)
	}
}
