<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The English texts that change with a count: their plural forms. Every
     other text is its own English key and needs no entry. -->
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>Quorlin</name>
    <message numerus="yes">
        <source>%d containers</source>
        <translation>
            <numerusform>%d container</numerusform>
            <numerusform>%d containers</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%d data volumes</source>
        <translation>
            <numerusform>%d data volume</numerusform>
            <numerusform>%d data volumes</numerusform>
        </translation>
    </message>
</context>
</TS>
